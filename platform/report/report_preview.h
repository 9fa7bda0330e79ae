// The preview window of a prepared report: one page at a time at the chosen
// zoom, page navigation, printing through the desktop's print dialog, and
// export to PDF and to HTML. Only the page shown is drawn, so a report of
// thousands of pages pages as quickly as one of two.
//
// Printing with no printer installed offers to save the report as PDF; every
// failure to print or to write a file is shown, never dropped.
//
// A preview with tools (the data entry form's) also opens and saves prepared
// reports (report_file.h), finds text in the pages, next and previous, with
// the hit marked on its page, shows an outline of the pages beside them, and
// sets the page up through the desktop's dialog, preparing the report again
// on the new paper. Editing the report's definition is not offered.
#pragma once
#include <QDialog>
#include <QPageLayout>
#include <functional>
#include <memory>
#include <optional>

#include "platform/report/report_engine.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QScrollArea;
class QSpinBox;
class QToolBar;
class QTreeWidget;

namespace kvdb::report {

class PageView;

// The texts of the preview's tools go through this (caption keys); unset,
// each tool shows its English text.
void SetPreviewTranslator(std::function<QString(const QString& key)> translate);

// Prepares the report again on paper of the given layout; nullopt when it was
// cancelled.
using PreparePageSetup = std::function<std::optional<PreparedReport>(const QPageLayout& layout)>;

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

  // The tools; `prepare` makes page setup possible (empty: no page setup).
  void AddTools(PreparePageSetup prepare = {});
  bool HasTools() const { return tools_; }
  // Opens a prepared report file in place of the shown report (asks for the
  // file through the services); false when nothing was opened.
  bool OpenReport();
  bool OpenReport(const QString& file_name);
  // Saves the shown report (asks for the file); false when nothing was saved.
  bool SaveReport();
  // Finds `text` (without regard to case) after the current hit, or before
  // it; the hit's page is shown with the hit marked. false when the pages
  // hold no such text (which is said).
  bool Find(const QString& text, bool forward = true);
  bool FindNext() { return Find(SearchText(), true); }
  bool FindPrevious() { return Find(SearchText(), false); }
  QString SearchText() const;
  // The page and the item of the current hit (-1: none).
  int HitPage() const { return hit_page_; }
  int HitItem() const { return hit_item_; }
  // The outline: one entry per page, beside the pages.
  void ShowOutline(bool shown);
  QTreeWidget* Outline() const { return outline_; }
  // Page setup through the desktop's dialog, then the report prepared again.
  bool PageSetup();
  // Shows `report` in place of the one shown.
  void SetReport(std::shared_ptr<const PreparedReport> report);
  QAction* Command(const QString& name) const;
  const PreparedReport& Report() const { return *report_; }
  // Pixels per millimetre at the current zoom.
  double Scale() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void UpdatePage();

  void FillOutline();
  QAction* AddCommand(const QString& name, const QString& key, const char* english, int icon,
                      std::function<void()> handler);

  std::shared_ptr<const PreparedReport> report_;
  bool tools_ = false;
  PreparePageSetup prepare_;
  QPageLayout layout_;
  QLineEdit* search_ = nullptr;
  QTreeWidget* outline_ = nullptr;
  int hit_page_ = -1;
  int hit_item_ = -1;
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
