// Code 39 barcodes through libzint. A barcode view is given any text: letters
// a to z are written as A to Z (Code 39 has one case); a text that still holds
// characters the code cannot write ("*", letters outside ASCII, control
// characters) or that is too long for it gives no bars, and the view draws a
// marked empty area with the text instead, so a wrong barcode is never
// printed silently. An empty text gives an empty area.
#pragma once
#include <QString>
#include <vector>

class QPainter;
class QRectF;

namespace kvdb::report {

struct Code39Symbol {
  enum class State { Empty, Encoded, Unencodable };
  State state = State::Empty;
  QString text;     // what the bars say (upper case), or the text that could not be written
  QString problem;  // why it could not be written
  // The dark bars as (left, width), in fractions of the symbol's width.
  std::vector<std::pair<double, double>> bars;
};

// True for the characters Code 39 writes: 0-9, A-Z, space and - . $ / + %.
bool IsCode39Char(QChar c);
Code39Symbol MakeCode39(const QString& text);

// Draws the symbol into `area` (painter units): the bars over the upper part
// with quiet zones on both sides and the text beneath; an unencodable text
// as a hatched frame with the text; an empty one not at all.
void DrawCode39(QPainter& painter, const QRectF& area, const Code39Symbol& symbol, double text_height);

}  // namespace kvdb::report
