// The item report: one item's fields and pictures on a Letter page, and its
// repair log on an A4 page of its own (left out when the log is empty).
// Preview reads the item afresh and shows the report; Print hands the pages
// the last preview prepared to the print dialog, so printing before any
// preview prints nothing.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/components/kvdb_query.h"
#include "platform/report/dataset_source.h"
#include "platform/report/report_engine.h"

class QWidget;

namespace korvalo {

class TItemReport {
 public:
  // Needs the data module.
  TItemReport();
  ~TItemReport();
  TItemReport(const TItemReport&) = delete;
  TItemReport& operator=(const TItemReport&) = delete;

  // ".mnuPreview": prepares the report of item `item_id` and shows it.
  void Preview(int32_t item_id, QWidget* parent = nullptr);
  // ".mnuPrintItem": prints what the last preview prepared; false when there
  // was nothing to print or printing was cancelled.
  bool Print(QWidget* parent = nullptr);
  // The preparation steps of Preview without the window; nullopt when
  // cancelled.
  std::optional<kvdb::report::PreparedReport> Prepare(int32_t item_id,
                                                      const kvdb::report::ReportProgress& progress = {});
  std::shared_ptr<const kvdb::report::PreparedReport> Prepared() const { return prepared_; }

  kvdb::report::Report ItemReport;
  kvdb::TKVDBQuery qryReport;     // the item ("qruMainReport")
  kvdb::TKVDBQuery qryImages;     // its pictures
  kvdb::TKVDBQuery qryRepairLog;  // its repair log ("RepairLog")

 private:
  void SetItem(int32_t item_id);
  // The item's parameter, the translation and the title: the steps before
  // the preparation.
  void LoadItem(int32_t item_id);

  kvdb::report::DataSetSource qruMainReport{qryReport};
  kvdb::report::DataSetSource Images{qryImages};
  kvdb::report::DataSetSource RepairLog{qryRepairLog};
  std::shared_ptr<const kvdb::report::PreparedReport> prepared_;
};

// The item report's SQL (parameter IITEM).
std::string ItemReportSql();

}  // namespace korvalo
