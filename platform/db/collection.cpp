// Collections, named items and definition collections.
#include "platform/db/collection.h"

#include <algorithm>

#include "platform/db/data_set.h"

namespace kvdb::db {

// Carries change notices from an item to its collection and on to the OnChange handler, holding
// them back while an update bracket is open. An item reports through its back pointer; the
// collection then either calls the virtual Update at once or sets a pending flag, which the
// outermost EndUpdate turns into a single Update with a null item. Insert, Clear and Delete also
// report a null item, because the list itself changed. Definition collections override Update to
// drop their updated flag before the handler runs, and find items by a linear scan of the names.
int TCollectionItem::Index() const { return collection_ ? collection_->IndexOf(this) : -1; }

void TCollectionItem::Changed() {
  if (collection_) collection_->Changed(this);
}

int TCollection::IndexOf(const TCollectionItem* item) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == item) return int(i);
  return -1;
}

void TCollection::EndUpdate() {
  if (update_count_ > 0) --update_count_;
  // With two nested brackets the first EndUpdate lowers the count from 2 to 1 and stays silent;
  // the second reaches 0 and delivers one notice. The flag is cleared before the call so that a
  // handler opening its own bracket does not repeat it.
  if (update_count_ == 0 && pending_) {
    pending_ = false;
    Update(nullptr);
  }
}

void TCollection::Changed(TCollectionItem* item) {
  if (update_count_ > 0) {
    pending_ = true;
    return;
  }
  Update(item);
}

void TCollection::Update(TCollectionItem* item) {
  if (OnChange) OnChange(*this, item);
}

TCollectionItem* TCollection::Insert(std::unique_ptr<TCollectionItem> item, int index) {
  TCollectionItem* raw = item.get();
  raw->collection_ = this;
  if (index < 0 || size_t(index) >= items_.size())
    items_.push_back(std::move(item));
  else
    items_.insert(items_.begin() + index, std::move(item));
  Changed(nullptr);
  return raw;
}

void TCollection::Clear() {
  if (items_.empty()) return;
  items_.clear();
  Changed(nullptr);
}

void TCollection::Delete(int index) {
  if (index < 0 || size_t(index) >= items_.size()) return;
  items_.erase(items_.begin() + index);
  Changed(nullptr);
}

void TCollection::Discard(TCollectionItem* item) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& p) { return p.get() == item; });
  if (it != items_.end()) items_.erase(it);
}

void TNamedItem::SetName(std::string_view name) {
  if (name == name_) return;
  // A change of case only, such as "id" to "ID", skips the search, which would otherwise find this
  // very item and raise.
  if (!name.empty() && !SameName(name, name_) && Collection()) {
    if (auto* defs = dynamic_cast<TDefCollection*>(Collection()); defs && defs->Find(name))
      DatabaseErrorFmt("A component named %s already exists", name);
  }
  name_ = std::string(name);
  Changed();
}

TDefCollection::TDefCollection(TDataSet* data_set, TComponent* owner) : TCollection(owner), data_set_(data_set) {}

const TComponent* TDefCollection::ErrorComponent() const {
  if (Owner()) return Owner();
  return data_set_;
}

TNamedItem* TDefCollection::Find(std::string_view name) const {
  const int i = IndexOf(name);
  return i < 0 ? nullptr : static_cast<TNamedItem*>(ItemAt(i));
}

int TDefCollection::IndexOf(std::string_view name) const {
  for (int i = 0; i < Count(); ++i)
    if (SameName(static_cast<TNamedItem*>(ItemAt(i))->Name(), name)) return i;
  return -1;
}

void TDefCollection::Update(TCollectionItem* item) {
  // A changed definition no longer reflects the dataset's structure.
  updated_ = false;
  TCollection::Update(item);
}

}  // namespace kvdb::db
