// Saving prepared reports from the preview and opening them in it again, in
// the file format of platform/formats/prepared_report.h.
#pragma once
#include <QString>
#include <optional>

#include "platform/report/report_engine.h"

namespace kvdb::report {

// Writes `report` to `file_name`, replacing the file only when the whole new
// one is written. false when it could not be written.
bool SavePreparedReport(const PreparedReport& report, const QString& file_name);

// The report saved in `file_name`, or nullopt with `problem` saying why the
// file is refused (it cannot be read, is no prepared report, or is damaged).
std::optional<PreparedReport> LoadPreparedReport(const QString& file_name, QString* problem = nullptr);

// The file's bytes and back, for files and tests alike.
QByteArray EncodePreparedReport(const PreparedReport& report);
std::optional<PreparedReport> DecodePreparedReport(const QByteArray& bytes, QString* problem = nullptr);

}  // namespace kvdb::report
