// The about box: the product name and the version that the build stamped
// into the program file, read back from that file by TVerInfoRes.
//
// The stamp is a marked block of named entries in the program's read-only
// data: a 16-byte marker, the entries' byte count (32 bits, little-endian),
// then entries, each a NUL-terminated name, a 32-bit little-endian length
// and that many bytes. "\VarFileInfo\Translation" holds the language and
// code page; "\" the fixed file information, thirteen 32-bit words of which
// words 2 and 3 are the file version's high and low halves, 6 the flag mask
// and 7 the flags.
#pragma once
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <memory>
#include <stdexcept>

#include "app/common/basic_form.h"

class QLabel;
class QPushButton;

namespace korvalo {

// The version reader's failures.
class ENoVerInfoError : public std::runtime_error {
 public:
  ENoVerInfoError() : std::runtime_error("No Version Info Available.") {}
};
class EVerInfoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class eNoFixeVerInfo : public std::runtime_error {
 public:
  eNoFixeVerInfo() : std::runtime_error("No fixed file info") {}
};

class TVerInfoRes {
 public:
  // Reads the stamp of `file_name` at once; raises the failures above.
  explicit TVerInfoRes(const QString& file_name);

  // "%d.%d.%d.%d" of the file version's four 16-bit parts, highest first.
  QString GetFileVersion() const;
  const QStringList& Flags() const { return flags_; }
  const QString& FileName() const { return file_name_; }

  // The bytes of a stamp block with `entries` (for programs that stamp
  // another file, and for tests): the marker is never written out whole in
  // the program, so only a real stamp carries it.
  static QByteArray MakeBlock(const QList<QPair<QByteArray, QByteArray>>& entries);
  // The fixed file information entry for a version and flags.
  static QByteArray MakeFixedInfo(uint16_t a, uint16_t b, uint16_t c, uint16_t d, uint32_t flags = 0,
                                  uint32_t flag_mask = 0x3F);

 private:
  QString file_name_;
  QByteArray block_;
  uint32_t version_ms_ = 0;
  uint32_t version_ls_ = 0;
  QStringList flags_;
};

class TfrmAbout : public TBasicForm {
  Q_OBJECT

 public:
  explicit TfrmAbout(QWidget* parent = nullptr);

  // OK: fades the box out in five steps of 30 ms, then closes it.
  void Button1Click();

  QLabel* ProductLabel() const { return product_; }
  QLabel* VersionLabel() const { return version_; }
  QPushButton* OkButton() const { return ok_; }
  // The opacities the last fade went through.
  const QList<double>& FadeSteps() const { return fade_steps_; }

  std::unique_ptr<TVerInfoRes> reader;

 private:
  QLabel* product_ = nullptr;
  QLabel* version_ = nullptr;
  QPushButton* ok_ = nullptr;
  QList<double> fade_steps_;
};

// Fills the box from `program_file` (the running program when empty) and
// shows it modally; a program without a stamp raises the reader's failure
// and shows nothing.
void ShowAbout(QWidget* parent = nullptr, const QString& program_file = QString());

}  // namespace korvalo
