// The preview window of a prepared report: one page at a time at the chosen
// zoom, page navigation, printing through the desktop's print dialog, and
// export to PDF and to HTML. Only the page shown is drawn, so a report of
// thousands of pages pages as quickly as one of two.
//
// Printing with no printer installed offers to save the report as PDF; every
// failure to print or to write a file is shown, never dropped.
#pragma once
#include <QDialog>
#include <memory>

#include "platform/report/report_engine.h"

class QComboBox;
class QLabel;
class QScrollArea;
class QSpinBox;
class QToolBar;

namespace kvdb::report {

class PageView;

class ReportPreview : public QDialog {
  Q_OBJECT

 public:
  explicit ReportPreview(std::shared_ptr<const PreparedReport> report, QWidget* parent = nullptr);
  ~ReportPreview() override;

  int PageIndex() const { return page_; }
  void SetPageIndex(int index);
  void First() { SetPageIndex(0); }
  void Prior() { SetPageIndex(page_ - 1); }
  void Next() { SetPageIndex(page_ + 1); }
  void Last() { SetPageIndex(report_->PageCount() - 1); }
  // Zoom in percent of the page's real size; 0 fits the page's width, -1 the
  // whole page.
  void SetZoom(int percent);
  int Zoom() const { return zoom_; }
  // The commands of the tool bar.
  void Print();
  void ExportPdf();
  void ExportHtml();
  QToolBar* ToolBar() const { return tool_bar_; }
  QAction* Command(const QString& name) const;
  const PreparedReport& Report() const { return *report_; }
  // Pixels per millimetre at the current zoom.
  double Scale() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void UpdatePage();

  std::shared_ptr<const PreparedReport> report_;
  int page_ = 0;
  int zoom_ = 0;
  QToolBar* tool_bar_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  PageView* view_ = nullptr;
  QSpinBox* page_box_ = nullptr;
  QLabel* page_count_ = nullptr;
  QComboBox* zoom_box_ = nullptr;
};

// Prints `report` through the desktop's print dialog, or, when no printer
// is installed, offers to save it as PDF. false when nothing was printed
// (cancelled, or a failure that has been shown).
bool PrintReport(const PreparedReport& report, QWidget* parent = nullptr);
// Asks for a file (through the services) and writes the report there.
bool ExportReportPdf(const PreparedReport& report);
bool ExportReportHtml(const PreparedReport& report);

}  // namespace kvdb::report
