// TForm2: the holder of the program's report definitions and their queries.
// It is never shown. Its creation translates the caption keys of every
// report's memos and makes the barcode list's barcode view a Code 39 one.
//
// Showing a report reads the database afresh: the report's query is closed
// and opened again while the report is prepared. The insurance list's query
// is opened only then, never at start-up. Long lists are prepared with a
// progress window whose Cancel ends the preparation without a preview.
#pragma once
#include <QPageLayout>
#include <functional>
#include <memory>
#include <optional>

#include "app/common/basic_form.h"
#include "engine/components/kvdb_query.h"
#include "platform/report/dataset_source.h"
#include "platform/report/report_engine.h"

namespace korvalo {

class TForm2 : public TBasicForm {
 public:
  // FormCreate. Needs the data module.
  explicit TForm2(QWidget* parent = nullptr);
  ~TForm2() override;

  // The insurance commands: the insured, or the not insured, items.
  void ShowInsured(bool insured);
  // Prepares `report` (reading its data afresh) and shows it in the preview.
  void ShowReport(kvdb::report::Report& report);
  // Prepares `report` with `progress`; nullopt when cancelled.
  std::optional<kvdb::report::PreparedReport> Prepare(kvdb::report::Report& report,
                                                      const kvdb::report::ReportProgress& progress = {});
  // Sets query 5 to the insured (or not insured) items, as the commands do.
  void SetInsuredQuery(bool insured);

  // Where prepared reports go instead of the modal preview (tests, tools);
  // null restores the preview.
  using PreviewHandler = std::function<void(std::shared_ptr<const kvdb::report::PreparedReport>)>;
  static void SetPreviewHandler(PreviewHandler handler);

  // The queries on "DB"/"SESSION".
  kvdb::TKVDBQuery Query1;  // cost per item
  kvdb::TKVDBQuery Query2;  // cost by category
  kvdb::TKVDBQuery Query3;  // the sixth definition's list
  kvdb::TKVDBQuery Query4;  // barcode list
  kvdb::TKVDBQuery Query5;  // insurance list ("INSURED")

  // The definitions.
  kvdb::report::Report frxReport1;  // cost by category
  kvdb::report::Report frxReport2;  // cost per item
  kvdb::report::Report frxReport3;  // item list (no command shows it)
  kvdb::report::Report frxReport4;  // data entry form
  kvdb::report::Report frxReport5;  // barcode list
  kvdb::report::Report frxReport6;  // insurance list

 private:
  void FormCreate();

  kvdb::report::DataSetSource frxDBDataset1{Query1};
  kvdb::report::DataSetSource frxDBDataset2{Query2};
  kvdb::report::DataSetSource frxDBDataset3{Query3};
  kvdb::report::DataSetSource frxDBDataset4{Query4};
  kvdb::report::DataSetSource INSURED{Query5};
};

// The holder the main window made; null before and after.
extern TForm2* Form2;

// Prepares a report with a progress window (shown when preparing takes a
// moment) whose Cancel stops it; then shows the preview. Shared by the
// holder and the item report.
// With `tools`, the preview offers its tools, page setup preparing `report`
// again on the new paper.
void PrepareAndPreview(kvdb::report::Report& report, QWidget* parent,
                       std::shared_ptr<const kvdb::report::PreparedReport>* prepared_out = nullptr, bool tools = false);
// The preview of a prepared report (or the handler the tests set); `tools`
// as above, for the report given.
void ShowPreview(std::shared_ptr<const kvdb::report::PreparedReport> report, QWidget* parent,
                 kvdb::report::Report* tools = nullptr);
// Lays `report` out on paper of `layout` (size, orientation, margins) and
// prepares it.
std::optional<kvdb::report::PreparedReport> PrepareOnPaper(kvdb::report::Report& report, const QPageLayout& layout);

}  // namespace korvalo
