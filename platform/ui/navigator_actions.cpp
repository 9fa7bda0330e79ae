/*
 * Dataset events and user commands meet in one data link. The notifications it overrides all lead
 * to a full recompute of the enabled flags, and a triggered action runs its command on whichever
 * dataset the link holds at that moment. No dataset pointer is kept here, so the two paths cannot
 * disagree about the current one.
 */
#include "platform/ui/navigator_actions.h"

#include "platform/ui/handler_guard.h"

namespace kvdb::ui {

class NavigatorActions::Link : public db::TDataLink {
 public:
  explicit Link(NavigatorActions& actions) : actions_(actions) {}

 protected:
  void ActiveChanged() override { actions_.UpdateEnabled(); }
  void EditingChanged() override { actions_.UpdateEnabled(); }
  void DataSetChanged() override { actions_.UpdateEnabled(); }
  void DataSetScrolled(int) override { actions_.UpdateEnabled(); }
  void RecordChanged(db::TField*) override { actions_.UpdateEnabled(); }

 private:
  NavigatorActions& actions_;
};

// The action's parent is this object, which deletes it, so the public pointers are never freed by
// hand.
QAction* NavigatorActions::Make(const QString& text, const QString& tip) {
  auto* action = new QAction(text, this);
  action->setToolTip(tip);
  action->setStatusTip(tip);
  return action;
}

NavigatorActions::NavigatorActions(db::TDataSource* source, QObject* parent)
    : QObject(parent), link_(std::make_unique<Link>(*this)) {
  first = Make(tr("First"), tr("First record"));
  prior = Make(tr("Prior"), tr("Prior record"));
  next = Make(tr("Next"), tr("Next record"));
  last = Make(tr("Last"), tr("Last record"));
  edit = Make(tr("Edit"), tr("Edit record"));
  post = Make(tr("Post"), tr("Post edit"));
  cancel = Make(tr("Cancel"), tr("Cancel edit"));
  refresh = Make(tr("Refresh"), tr("Refresh data"));
  // The dataset is looked up when the action fires, not when it is connected; with none attached
  // the command does nothing.
  auto on = [this](QAction* action, auto work) {
    connect(action, &QAction::triggered, this, Guard([this, work] {
              if (db::TDataSet* ds = link_->DataSet()) work(*ds);
            }));
  };
  on(first, [](db::TDataSet& ds) { ds.First(); });
  on(prior, [](db::TDataSet& ds) { ds.Prior(); });
  on(next, [](db::TDataSet& ds) { ds.Next(); });
  on(last, [](db::TDataSet& ds) { ds.Last(); });
  on(edit, [](db::TDataSet& ds) { ds.Edit(); });
  on(post, [](db::TDataSet& ds) { ds.Post(); });
  on(cancel, [](db::TDataSet& ds) { ds.Cancel(); });
  on(refresh, [this](db::TDataSet& ds) {
    ds.Refresh();
    // Emitted only once Refresh has returned, so a refresh that throws sends no signal.
    emit refreshed();
  });
  // The actions must exist by now, because a notification through the link reaches UpdateEnabled,
  // which dereferences all of them.
  link_->SetDataSource(source);
  UpdateEnabled();
}

// Detaches while the actions and the link are still alive; the child actions go later, in
// QObject's destructor.
NavigatorActions::~NavigatorActions() { link_->SetDataSource(nullptr); }

void NavigatorActions::UpdateEnabled() {
  db::TDataSet* ds = link_->DataSet();
  // Each later use of ds stands behind active, or a flag derived from it, so a null dataset just
  // disables everything.
  const bool active = ds && ds->Active();
  const bool editing = active && (ds->State() == db::dsEdit || ds->State() == db::dsInsert);
  const bool browse = active && !editing;
  // Moving while editing posts first, as every navigation does.
  first->setEnabled(active && !ds->Bof());
  prior->setEnabled(active && !ds->Bof());
  next->setEnabled(active && !ds->Eof());
  last->setEnabled(active && !ds->Eof());
  edit->setEnabled(browse && !ds->IsEmpty() && ds->CanModify());
  post->setEnabled(editing);
  cancel->setEnabled(editing);
  refresh->setEnabled(active);
}

}  // namespace kvdb::ui
