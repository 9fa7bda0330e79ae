/*
 * Unpacks a zip archive held whole in memory and turns the XML of one worksheet into a grid of
 * texts. ReadZip finds the end record at the back of the file, follows the central directory it
 * points to and returns the unpacked bytes of each member. ReadXlsxSheet takes the shared strings
 * and the sheet from that map and streams the sheet's XML once. Damage that is detected raises
 * std::runtime_error, with "zip:" or "xlsx:" telling which layer found it.
 */
#include "tests/support/qt/xlsx_reader.h"

#include <zlib.h>

#include <QXmlStreamReader>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kvdb::test {

namespace {

// Little-endian and bounds-checked, so the header fields read through it need no check of their
// own. The uint8_t casts keep a byte such as 0xFF from being sign-extended where char is signed.
uint32_t U16(const std::string& s, size_t at) {
  if (at + 2 > s.size()) throw std::runtime_error("zip: truncated");
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8;
}
uint32_t U32(const std::string& s, size_t at) { return U16(s, at) | U16(s, at + 2) << 16; }

std::string Inflate(const std::string& data, size_t size) {
  std::string out(size, '\0');
  z_stream z{};
  // Negative window bits select raw deflate: a zip member has neither the zlib header nor its
  // trailing checksum.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw std::runtime_error("zip: inflate");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  const int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  // The buffer has exactly the size the directory gives, so one Z_FINISH call must reach the end
  // of the stream; a member that unpacks to more or fewer bytes is refused.
  if (rc != Z_STREAM_END || z.total_out != size) throw std::runtime_error("zip: damaged member");
  return out;
}

}  // namespace

std::map<std::string, std::string> ReadZip(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("zip: cannot open " + path);
  const std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The end record: its signature, searched from the end (a comment may follow).
  size_t end = std::string::npos;
  // An end record without a comment takes 22 bytes, so that is the last place it can start. A
  // shorter file fails the condition at once.
  for (size_t i = zip.size() >= 22 ? zip.size() - 22 : 0; i + 22 <= zip.size(); --i) {
    if (U32(zip, i) == 0x06054b50) {
      end = i;
      break;
    }
    // Stepping below 0 would wrap the unsigned index, and the wrapped value plus 22 is 21, which
    // would pass the loop condition.
    if (i == 0) break;
  }
  if (end == std::string::npos) throw std::runtime_error("zip: no end record");
  const uint32_t count = U16(zip, end + 10);
  size_t at = U32(zip, end + 16);
  std::map<std::string, std::string> members;
  for (uint32_t n = 0; n < count; ++n) {
    if (U32(zip, at) != 0x02014b50) throw std::runtime_error("zip: bad directory");
    const uint32_t method = U16(zip, at + 10);
    const uint32_t packed = U32(zip, at + 20), size = U32(zip, at + 24);
    const uint32_t name_len = U16(zip, at + 28), extra_len = U16(zip, at + 30), comment_len = U16(zip, at + 32);
    const uint32_t local = U32(zip, at + 42);
    if (at + 46 + name_len > zip.size()) throw std::runtime_error("zip: truncated");
    const std::string name = zip.substr(at + 46, name_len);
    at += 46 + name_len + extra_len + comment_len;
    if (U32(zip, local) != 0x04034b50) throw std::runtime_error("zip: bad local header");
    // The name and extra lengths are read again from the local header because its extra field may
    // differ from the directory's. The packed size comes from the directory, since a local header
    // may leave it zero.
    const size_t data = local + 30 + U16(zip, local + 26) + U16(zip, local + 28);
    if (data + packed > zip.size()) throw std::runtime_error("zip: truncated member");
    const std::string raw = zip.substr(data, packed);
    if (method == 0)
      members[name] = raw;
    else if (method == 8)
      members[name] = Inflate(raw, size);
    else
      throw std::runtime_error("zip: unknown method");
  }
  return members;
}

namespace {

// "BC12" -> column 54 (0-based), row 11 (0-based).
void CellRef(const QString& ref, size_t& row, size_t& column) {
  // Letters are base-26 digits with A as 1: "BC" is 2 * 26 + 3 = 55, and taking off one gives 54.
  size_t c = 0, i = 0;
  while (i < size_t(ref.size()) && ref[qsizetype(i)].isLetter())
    c = c * 26 + size_t(ref[qsizetype(i++)].toUpper().unicode() - 'A' + 1);
  column = c - 1;
  row = size_t(ref.mid(qsizetype(i)).toULong()) - 1;
}

// Every text of <t> elements inside each <si>.
std::vector<QString> SharedStrings(const std::string& xml) {
  std::vector<QString> out;
  QXmlStreamReader r(QByteArray::fromStdString(xml));
  while (!r.atEnd()) {
    r.readNext();
    // Each <si> takes a slot even without text, so that cell indexes keep matching; the several
    // <t> runs of a formatted string are joined in its slot.
    if (r.isStartElement() && r.name() == QLatin1String("si")) out.emplace_back();
    if (r.isStartElement() && r.name() == QLatin1String("t") && !out.empty()) out.back() += r.readElementText();
  }
  if (r.hasError()) throw std::runtime_error("xlsx: shared strings: " + r.errorString().toStdString());
  return out;
}

}  // namespace

XlsxSheet ReadXlsxSheet(const std::string& path, int sheet) {
  const auto members = ReadZip(path);
  std::vector<QString> strings;
  if (auto it = members.find("xl/sharedStrings.xml"); it != members.end()) strings = SharedStrings(it->second);
  auto it = members.find("xl/worksheets/sheet" + std::to_string(sheet) + ".xml");
  if (it == members.end()) throw std::runtime_error("xlsx: no sheet " + std::to_string(sheet));
  XlsxSheet out;
  QXmlStreamReader r(QByteArray::fromStdString(it->second));
  size_t row = 0, column = 0;
  QString type;
  // Grows the three tables together and never shrinks them, so a position valid in rows is valid
  // in styles too.
  auto place = [&](size_t rr, size_t cc) {
    if (out.rows.size() <= rr) {
      out.rows.resize(rr + 1);
      out.styles.resize(rr + 1);
      out.outline_levels.resize(rr + 1, 0);
    }
    if (out.rows[rr].size() <= cc) {
      out.rows[rr].resize(cc + 1);
      out.styles[rr].resize(cc + 1, 0);
    }
  };
  while (!r.atEnd()) {
    r.readNext();
    if (!r.isStartElement()) continue;
    if (r.name() == QLatin1String("row")) {
      row = size_t(r.attributes().value(QLatin1String("r")).toULong()) - 1;
      // Makes the row exist even when it holds no cells, so that its outline level has a place.
      place(row, 0);
      out.outline_levels[row] = r.attributes().value(QLatin1String("outlineLevel")).toInt();
    } else if (r.name() == QLatin1String("c")) {
      CellRef(r.attributes().value(QLatin1String("r")).toString(), row, column);
      type = r.attributes().value(QLatin1String("t")).toString();
      place(row, column);
      out.styles[row][column] = r.attributes().value(QLatin1String("s")).toInt();
    } else if (r.name() == QLatin1String("v")) {
      const QString v = r.readElementText();
      QString& cell = out.rows[row][column];
      if (type == QLatin1String("s")) {
        const size_t n = size_t(v.toULong());
        if (n >= strings.size()) throw std::runtime_error("xlsx: bad shared string index");
        cell = strings[n];
      } else if (type == QLatin1String("b")) {
        cell = v == QLatin1String("1") ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
      } else if (type.isEmpty() || type == QLatin1String("n")) {
        // Fifteen significant digits hide the noise of binary fractions: a stored
        // 0.10000000000000001 reads as "0.1".
        cell = QString::number(v.toDouble(), 'g', 15);
      } else {
        cell = v;
      }
    } else if (r.name() == QLatin1String("t")) {  // inline strings
      out.rows[row][column] += r.readElementText();
    }
  }
  // A parse error also ends the loop through atEnd(), so only this check tells a broken sheet from
  // a finished one.
  if (r.hasError()) throw std::runtime_error("xlsx: sheet: " + r.errorString().toStdString());
  return out;
}

}  // namespace kvdb::test
