// The inside of GridView, shared by its widget code and its output (print
// and spreadsheet export).
#pragma once
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/grid_model.h"
#include "platform/ui/grid_parts.h"
#include "platform/ui/grid_view.h"

class QPainter;
class QRectF;

namespace kvdb::ui {

struct GridView::Impl {
  class Link;

  GridView* q = nullptr;
  GridModel* model = nullptr;
  GridTreeView* view = nullptr;
  GroupByStrip* strip = nullptr;
  QPointer<ui::ColumnChooser> chooser;
  QStringList not_offered;  // fields the chooser never lists
  std::unique_ptr<Link> link;
  std::vector<int> order;  // columns left to right
  bool auto_columns = true;
  bool fit = false;
  double scale = 1;  // shown width / set width under fit-to-width
  int update_depth = 0;
  bool pending_reload = false;
  bool pending_rebuild = false;
  bool applying = false;
  bool syncing = false;
  double margins_mm = 12.7, header_mm = 5.08, footer_mm = 5.08;
  QString print_title;
  int link_opened = 0;  // how often the link saw the dataset open or close
  int press_section = -1;
  bool ending_drag = false;  // the header's own press ends under a column drag
  QPoint press;

  // ---- columns ----
  // Columns for the dataset's fields: the state of a column whose field is
  // still there is kept (by name) when `keep` is set.
  void BindColumns(bool keep);
  void ApplyColumns();
  void FitShownWidths();
  // The narrowest a shown column may be made.
  int LeastWidth(int column) const;
  int FirstVisible() const;

  // ---- rows ----
  void Reload();
  void Rebuild();
  // Fills the model's nodes anew through `fill`, opens again the groups that
  // were open, and brings the columns, parts and current row up to date.
  void Refill(const std::function<void()>& fill);
  void SyncCurrent();
  void CurrentChanged(bool reread);
  void ViewCurrentChanged(const QModelIndex& current);
  void UpdateParts();

  // ---- output ----
  // Paints the printout's pages onto `painter` (area: the page inside its
  // margins); `new_page` runs between pages; answers the page count.
  int PaintPages(QPainter& painter, const QRectF& area, double dpi, const std::function<void()>& new_page) const;
};

}  // namespace kvdb::ui
