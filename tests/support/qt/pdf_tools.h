// Reading written reports back: the text of a PDF through pdftotext, its
// pages as images through pdftoppm and the barcodes on them through zbarimg.
// Tests that need the tools skip with a message when they are missing.
#pragma once
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace kvdb::test {

inline bool HaveTool(const char* name) { return !QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty(); }

inline bool HavePdfTools() { return HaveTool("pdftotext") && HaveTool("pdftoppm"); }
inline bool HaveBarcodeReader() { return HaveTool("zbarimg"); }

#define KV_SKIP_WITHOUT_PDF_TOOLS()  \
  if (!::kvdb::test::HavePdfTools()) \
  GTEST_SKIP() << "pdftotext and pdftoppm (poppler-utils) are not installed: written reports are not read back"
#define KV_SKIP_WITHOUT_BARCODE_READER()                                   \
  if (!::kvdb::test::HavePdfTools() || !::kvdb::test::HaveBarcodeReader()) \
  GTEST_SKIP() << "zbarimg (zbar-tools) or pdftoppm (poppler-utils) is not installed: barcodes are not decoded"

// Runs a tool, waiting at most a minute; its standard output. `exit_code`
// receives the exit code (-1 when it did not finish).
inline QByteArray RunTool(const QString& program, const QStringList& arguments, int* exit_code = nullptr) {
  QProcess process;
  process.start(program, arguments);
  const bool finished = process.waitForStarted(10000) && process.waitForFinished(60000);
  if (!finished) {
    process.kill();
    process.waitForFinished(5000);
  }
  if (exit_code != nullptr) *exit_code = finished ? process.exitCode() : -1;
  return process.readAllStandardOutput();
}

// The pages' text as pdftotext -layout gives it, one entry per page.
inline QStringList PdfPages(const QString& pdf) {
  int code = 0;
  const QString text = QString::fromUtf8(RunTool("pdftotext", {"-layout", pdf, "-"}, &code));
  EXPECT_EQ(code, 0) << "pdftotext failed on " << pdf.toStdString();
  QStringList pages = text.split(QLatin1Char('\f'));
  if (!pages.isEmpty() && pages.back().trimmed().isEmpty()) pages.removeLast();
  return pages;
}

// The number of pages of a PDF.
inline int PdfPageCount(const QString& pdf) { return int(PdfPages(pdf).size()); }

// The barcodes zbarimg reads on page `page` (1-based), rendered at `dpi`.
inline QStringList PdfBarcodes(const QString& pdf, int page, const QString& work_folder, int dpi = 300) {
  const QString prefix = QDir(work_folder).filePath(QStringLiteral("page%1").arg(page));
  int code = 0;
  RunTool("pdftoppm",
          {"-r", QString::number(dpi), "-f", QString::number(page), "-l", QString::number(page), "-singlefile", "-gray",
           "-png", pdf, prefix},
          &code);
  EXPECT_EQ(code, 0) << "pdftoppm failed on " << pdf.toStdString();
  const QByteArray out = RunTool("zbarimg", {"-q", "--raw", "-Sdisable", "-Scode39.enable", prefix + ".png"}, &code);
  QStringList codes;
  for (const QString& line : QString::fromUtf8(out).split(QLatin1Char('\n')))
    if (!line.isEmpty()) codes << line;
  return codes;
}

}  // namespace kvdb::test
