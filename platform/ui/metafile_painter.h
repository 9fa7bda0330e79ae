// The player for placeable metafiles: draws the records of a parsed picture
// with QPainter, mapping the picture's window onto the target rectangle.
#pragma once
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QRectF>
#include <QSize>

#include "platform/formats/wmf.h"

class QPainter;

namespace kvdb::ui {

// Draws `picture` into `target` (device coordinates of `painter`). The
// painter's state is restored afterwards.
void PlayMetafile(QPainter& painter, const kvdb::formats::WmfPicture& picture, const QRectF& target);

// The picture's size in pixels at 96 dots per inch, held to `max_side` on its
// longer side with its aspect kept; an invalid size when it has none.
QSize MetafileSize(const kvdb::formats::WmfPicture& picture, int max_side = 2048);

// Renders `picture` into an image of `size` over `background`.
QImage RenderMetafile(const kvdb::formats::WmfPicture& picture, const QSize& size,
                      const QColor& background = Qt::white);

// Parses and renders stored bytes at their own size (or at `size` when it is
// valid); a null image when the bytes are not a placeable metafile.
QImage RenderMetafileBytes(const QByteArray& bytes, const QSize& size = QSize(), const QColor& background = Qt::white);

}  // namespace kvdb::ui
