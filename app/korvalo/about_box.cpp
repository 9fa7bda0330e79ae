// The about box and the reader of the program's version stamp.
#include "app/korvalo/about_box.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>
#include <optional>

#include "app/common/caption_translation.h"
#include "app/korvalo/backup_commands.h"
#include "app/korvalo/icons.h"
#include "platform/ui/handler_guard.h"

#ifndef KORVALO_VERSION_A
// A build that defines KORVALO_VERSION_A must define the other three as well, since only that name
// is tested; without it the stamp says 0.0.0.0.
#define KORVALO_VERSION_A 0
#define KORVALO_VERSION_B 0
#define KORVALO_VERSION_C 0
#define KORVALO_VERSION_D 0
#endif
#ifndef KORVALO_DEBUG_BUILD
#define KORVALO_DEBUG_BUILD 0
#endif

namespace korvalo {

namespace {

// The stamp as it lies in the program file. Packed: the entries follow each
// other byte by byte, whatever their names' lengths.
#pragma pack(push, 1)
struct Stamp {
  char marker[17];  // 16 characters; the reader looks for those
  // The bytes after this field: the struct takes 112, less 17 for the marker and 4 for the size
  // itself leaves 91.
  uint32_t size;
  char translation_name[25];
  uint32_t translation_size;
  uint16_t language;
  uint16_t code_page;
  char fixed_name[2];
  uint32_t fixed_size;
  uint32_t fixed[13];
};
#pragma pack(pop)

constexpr uint32_t kDebugFlag = KORVALO_DEBUG_BUILD ? 1u : 0u;

// Kept in the program file whether or not anything reads it at run time:
// the reader finds it in the file, not in memory.
[[gnu::used]] const Stamp kStamp = {
    "KORVALO:VERSION:",
    sizeof(Stamp) - 17 - 4,
    "\\VarFileInfo\\Translation",
    4,
    0x0409,
    1252,
    "\\",
    52,
    {0xFEEF04BDu, 0x00010000u, (uint32_t(KORVALO_VERSION_A) << 16) | KORVALO_VERSION_B,
     (uint32_t(KORVALO_VERSION_C) << 16) | KORVALO_VERSION_D, (uint32_t(KORVALO_VERSION_A) << 16) | KORVALO_VERSION_B,
     (uint32_t(KORVALO_VERSION_C) << 16) | KORVALO_VERSION_D, 0x3Fu, kDebugFlag, 0x40004u, 1u, 0u, 0u, 0u}};

// The marker, held backwards so that the reader's own copy never matches.
QByteArray Marker() {
  QByteArray marker(":NOISREV:OLAVROK");
  std::reverse(marker.begin(), marker.end());
  return marker;
}

// Builds the number byte by byte, lowest first, so the address needs no alignment: 5B 00 00 00
// gives 91. The caller must have checked that four bytes are there.
uint32_t ReadU32(const char* at) {
  const auto* b = reinterpret_cast<const uint8_t*>(at);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void AppendU32(QByteArray& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.append(char((value >> (8 * i)) & 0xFF));
}

// The value of the entry `name` in the block's entries, or null when it has none.
std::optional<QByteArray> Lookup(const QByteArray& entries, const QByteArray& name) {
  qsizetype at = 0;
  while (at < entries.size()) {
    // After the name come its NUL and four length bytes, so the value starts at end + 5. That may
    // equal the size, for a last entry with an empty value; anything beyond it means the block is
    // cut off.
    const qsizetype end = entries.indexOf('\0', at);
    if (end < 0 || end + 5 > entries.size()) throw EVerInfoError("Cannot obtain version info.");
    const QByteArray entry = entries.mid(at, end - at);
    const uint32_t length = ReadU32(entries.constData() + end + 1);
    const qsizetype data = end + 5;
    // The length is held against the bytes left, not added to a position first, so a huge value
    // cannot overflow its way past the test.
    if (length > uint64_t(entries.size() - data)) throw EVerInfoError("Cannot obtain version info.");
    // The whole name must match, so a lone backslash does not find the translation entry, and of
    // two entries with one name the first wins.
    if (entry == name) return entries.mid(data, length);
    at = data + length;
  }
  return std::nullopt;
}

}  // namespace

// The body is built first because its byte count stands in front of it. A name must hold no NUL,
// as Lookup would end it there; a value may hold any bytes.
QByteArray TVerInfoRes::MakeBlock(const QList<QPair<QByteArray, QByteArray>>& entries) {
  QByteArray body;
  for (const auto& [name, value] : entries) {
    body.append(name);
    body.append('\0');
    AppendU32(body, uint32_t(value.size()));
    body.append(value);
  }
  QByteArray block = Marker();
  block.append('\0');
  AppendU32(block, uint32_t(body.size()));
  return block + body;
}

QByteArray TVerInfoRes::MakeFixedInfo(uint16_t a, uint16_t b, uint16_t c, uint16_t d, uint32_t flags,
                                      uint32_t flag_mask) {
  QByteArray out;
  for (uint32_t word : {0xFEEF04BDu, 0x00010000u, uint32_t(a) << 16 | b, uint32_t(c) << 16 | d, uint32_t(a) << 16 | b,
                        uint32_t(c) << 16 | d, flag_mask, flags, 0x40004u, 1u, 0u, 0u, 0u})
    AppendU32(out, word);
  return out;
}

// Finds the first marker in the file, copies the block behind it and decodes the version and
// flags. A file that cannot be opened, is empty or has no marker raises ENoVerInfoError; a marker
// with a damaged block raises EVerInfoError, and a missing or short fixed entry eNoFixeVerInfo.
TVerInfoRes::TVerInfoRes(const QString& file_name) : file_name_(file_name) {
  (void)kStamp.size;
  QFile file(file_name);
  if (!file.open(QIODevice::ReadOnly) || file.size() <= 0) throw ENoVerInfoError();
  const qint64 size = file.size();
  const uchar* bytes = file.map(0, size);
  QByteArray copy;
  if (bytes == nullptr) {
    copy = file.readAll();
    if (copy.size() != size) throw EVerInfoError("Cannot obtain version info.");
    bytes = reinterpret_cast<const uchar*>(copy.constData());
  }
  const QByteArrayView whole(reinterpret_cast<const char*>(bytes), size);
  const QByteArray marker = Marker();
  const qsizetype at = whole.indexOf(marker);
  if (at < 0) throw ENoVerInfoError();
  const qsizetype head = at + marker.size();
  // The marker is followed by a NUL, then the entries' byte count.
  const qsizetype count_at = head + 1;
  // The size test comes first, so the NUL behind the marker is read only when it lies inside the
  // file.
  if (count_at + 4 > size || whole[head] != '\0') throw EVerInfoError("Cannot obtain version info.");
  const uint32_t length = ReadU32(whole.data() + count_at);
  if (length > uint64_t(size - count_at - 4)) throw EVerInfoError("Cannot obtain version info.");
  // A deep copy: the mapping goes away with file, while block_ stays with the object.
  block_ = whole.sliced(count_at + 4, length).toByteArray();
  file.close();

  if (!Lookup(block_, "\\VarFileInfo\\Translation")) throw EVerInfoError("No language info.");
  const std::optional<QByteArray> fixed = Lookup(block_, "\\");
  if (!fixed || fixed->size() < 52) throw eNoFixeVerInfo();
  version_ms_ = ReadU32(fixed->constData() + 8);
  version_ls_ = ReadU32(fixed->constData() + 12);
  // A flag counts only when its mask bit is set too. Flags 3 under mask 0x3F list the pre-release
  // text, then the debug text; under mask 1 just the debug text.
  const uint32_t flags = ReadU32(fixed->constData() + 28) & ReadU32(fixed->constData() + 24);
  if (flags & 2) flags_ << TranslateText(QStringLiteral(".lblPreRelease"));
  if (flags & 8) flags_ << TranslateText(QStringLiteral(".lblPrivateBuild"));
  if (flags & 32) flags_ << TranslateText(QStringLiteral(".lblSpecialBuild"));
  if (flags & 1) flags_ << TranslateText(QStringLiteral(".lblDebugBuild"));
}

// The high half of each word is the earlier part: 0x00010002 and 0x00030004 give 1.2.3.4.
QString TVerInfoRes::GetFileVersion() const {
  return QStringLiteral("%1.%2.%3.%4")
      .arg(version_ms_ >> 16)
      .arg(version_ms_ & 0xFFFF)
      .arg(version_ls_ >> 16)
      .arg(version_ls_ & 0xFFFF);
}

TfrmAbout::TfrmAbout(QWidget* parent) : TBasicForm(parent) {
  setObjectName(QStringLiteral("frmAbout"));
  setWindowTitle(QStringLiteral(".frmAbout"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowCloseButtonHint | Qt::WindowTitleHint);
  setAutoFillBackground(true);
  QPalette colors = palette();
  colors.setColor(QPalette::Window, Qt::white);
  setPalette(colors);

  auto* picture = new QLabel(this);
  picture->setPixmap(KvIcon(QStringLiteral("korvalo")).pixmap(64, 64));
  picture->setAlignment(Qt::AlignTop);
  product_ = new QLabel(this);
  product_->setObjectName(QStringLiteral("lblProduct"));
  QFont bold = product_->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.6);
  product_->setFont(bold);
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setStyleSheet(QStringLiteral("color: #c8cdd4"));
  version_ = new QLabel(this);
  version_->setObjectName(QStringLiteral("lblVersion"));
  version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  ok_ = new QPushButton(QStringLiteral(".btnOK"), this);
  ok_->setObjectName(QStringLiteral("btnOK"));
  ok_->setDefault(true);

  auto* texts = new QVBoxLayout;
  texts->addWidget(product_);
  texts->addWidget(line);
  texts->addWidget(version_);
  texts->addStretch(1);
  auto* top = new QHBoxLayout;
  top->addWidget(picture);
  top->addSpacing(12);
  top->addLayout(texts, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 12);
  layout->addLayout(top, 1);
  layout->addLayout(buttons);
  setMinimumWidth(340);
  connect(ok_, &QPushButton::clicked, this, kvdb::ui::Guard([this] { Button1Click(); }));
}

// Blocks for about 150 ms in nested event loops before accept() ends the dialog. The list is
// cleared first, so it holds one fade; the opacities run from 200/255, about 0.78, down to 25/255,
// about 0.10.
void TfrmAbout::Button1Click() {
  fade_steps_.clear();
  for (int alpha : {200, 150, 100, 50, 25}) {
    const double opacity = alpha / 255.0;
    setWindowOpacity(opacity);
    fade_steps_.push_back(opacity);
    // The box keeps drawing while it fades.
    QElapsedTimer clock;
    clock.start();
    // An event loop may return before the 30 ms are over, so the wait starts again for the rest.
    while (clock.elapsed() < 30) {
      QEventLoop loop;
      QTimer::singleShot(30 - int(clock.elapsed()), &loop, &QEventLoop::quit);
      // User input is held back here, so a second click on OK cannot start another fade inside
      // this one.
      loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
  }
  accept();
}

void ShowAbout(QWidget* parent, const QString& program_file) {
  TfrmAbout box(parent);
  box.ProductLabel()->setText(QStringLiteral("Korvalo"));
  box.reader =
      std::make_unique<TVerInfoRes>(program_file.isEmpty() ? QCoreApplication::applicationFilePath() : program_file);
  box.VersionLabel()->setText(
      FormatCaption(TranslateText(QStringLiteral(".lblVersion")), {box.reader->GetFileVersion()}));
  box.exec();
}

}  // namespace korvalo
