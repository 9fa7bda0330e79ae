// Code 39 through libzint: the bars come from zint's vector output, scaled to
// the view's area by the caller.
#include "platform/report/barcode.h"

#include <zint.h>

#include <QFont>
#include <QPainter>
#include <QRectF>
#include <memory>

namespace kvdb::report {

bool IsCode39Char(QChar c) {
  const char16_t u = c.unicode();
  if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z')) return true;
  switch (u) {
    case ' ':
    case '-':
    case '.':
    case '$':
    case '/':
    case '+':
    case '%': return true;
    default: return false;
  }
}

Code39Symbol MakeCode39(const QString& text) {
  Code39Symbol symbol;
  // The field's text as it is stored: fixed-size fields keep trailing blanks
  // that are no part of the code.
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return symbol;
  QString upper;
  upper.reserve(trimmed.size());
  for (QChar c : trimmed) upper += (c.unicode() >= 'a' && c.unicode() <= 'z') ? QChar(c.unicode() - 32) : c;
  symbol.text = upper;
  for (QChar c : upper) {
    if (!IsCode39Char(c)) {
      symbol.state = Code39Symbol::State::Unencodable;
      symbol.text = trimmed;
      symbol.problem = QStringLiteral("Code 39 cannot write \"%1\"").arg(c);
      return symbol;
    }
  }
  std::unique_ptr<zint_symbol, void (*)(zint_symbol*)> z(ZBarcode_Create(), ZBarcode_Delete);
  if (!z) throw std::bad_alloc();
  z->symbology = BARCODE_CODE39;
  z->show_hrt = 0;
  const QByteArray bytes = upper.toLatin1();
  int result = ZBarcode_Encode(z.get(), reinterpret_cast<const unsigned char*>(bytes.constData()), int(bytes.size()));
  if (result < ZINT_ERROR) result = ZBarcode_Buffer_Vector(z.get(), 0);
  if (result >= ZINT_ERROR || z->vector == nullptr || z->vector->width <= 0) {
    symbol.state = Code39Symbol::State::Unencodable;
    symbol.text = trimmed;
    symbol.problem = QString::fromLatin1(z->errtxt);
    return symbol;
  }
  const double width = z->vector->width;
  for (const zint_vector_rect* r = z->vector->rectangles; r != nullptr; r = r->next)
    symbol.bars.emplace_back(r->x / width, r->width / width);
  symbol.state = Code39Symbol::State::Encoded;
  return symbol;
}

void DrawCode39(QPainter& painter, const QRectF& area, const Code39Symbol& symbol, double text_height) {
  if (symbol.state == Code39Symbol::State::Empty || area.isEmpty()) return;
  painter.save();
  QFont font = painter.font();
  font.setBold(false);
  font.setPixelSize(std::max(1, int(text_height * 0.8)));
  painter.setFont(font);
  const QRectF text_rect(area.left(), area.bottom() - text_height, area.width(), text_height);
  if (symbol.state == Code39Symbol::State::Unencodable) {
    // A marked area: a red frame with a cross and the text, so the sheet shows
    // that this item's code could not be printed.
    const QRectF box = area.adjusted(0, 0, 0, -text_height);
    QPen pen(QColor(0xC6, 0x28, 0x28));
    pen.setWidthF(std::max(1.0, area.height() / 60));
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(box);
    pen.setStyle(Qt::DashLine);
    painter.setPen(pen);
    painter.drawLine(box.topLeft(), box.bottomRight());
    painter.drawLine(box.bottomLeft(), box.topRight());
    painter.setPen(Qt::black);
    painter.drawText(text_rect, Qt::AlignCenter | Qt::TextSingleLine,
                     painter.fontMetrics().elidedText(symbol.text, Qt::ElideRight, int(area.width())));
    painter.restore();
    return;
  }
  // Quiet zones of ten narrow bars' width on either side keep the code
  // readable next to other objects.
  const double quiet = area.width() * 0.06;
  const double left = area.left() + quiet;
  const double width = area.width() - 2 * quiet;
  const QRectF bars(left, area.top(), width, area.height() - text_height);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::black);
  for (const auto& [x, w] : symbol.bars)
    painter.drawRect(QRectF(bars.left() + x * width, bars.top(), w * width, bars.height()));
  painter.setPen(Qt::black);
  painter.drawText(text_rect, Qt::AlignCenter | Qt::TextSingleLine, symbol.text);
  painter.restore();
}

}  // namespace kvdb::report
