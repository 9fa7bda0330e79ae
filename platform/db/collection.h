// Collections with change notification: the base of field and index
// definitions, parameter lists and function declarations.
//
// A collection owns its items. Every change of an item or of the list calls
// the collection's Update (and its OnChange handler) once, or once at the end
// of an update bracket (BeginUpdate/EndUpdate), so that a caller changing
// many items causes one notification.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/db_common.h"

namespace kvdb::db {

class TCollection;
class TDataSet;

class TCollectionItem {
 public:
  explicit TCollectionItem(TCollection* collection) : collection_(collection) {}
  virtual ~TCollectionItem() = default;
  TCollectionItem(const TCollectionItem&) = delete;
  TCollectionItem& operator=(const TCollectionItem&) = delete;

  TCollection* Collection() const { return collection_; }
  int Index() const;
  virtual std::string DisplayName() const { return std::string(); }

 protected:
  // Tells the collection that this item changed.
  void Changed();

 private:
  friend class TCollection;
  TCollection* collection_;
};

class TCollection {
 public:
  using ChangeEvent = std::function<void(TCollection&, TCollectionItem* item)>;

  explicit TCollection(TComponent* owner = nullptr) : owner_(owner) {}
  virtual ~TCollection() = default;
  TCollection(const TCollection&) = delete;
  TCollection& operator=(const TCollection&) = delete;

  TComponent* Owner() const { return owner_; }
  int Count() const { return int(items_.size()); }
  TCollectionItem* ItemAt(int index) const { return items_.at(size_t(index)).get(); }
  int IndexOf(const TCollectionItem* item) const;

  void BeginUpdate() { ++update_count_; }
  void EndUpdate();
  int UpdateCount() const { return update_count_; }
  void Clear();
  void Delete(int index);
  // Removes the item without notifying (an Add that failed halfway).
  void Discard(TCollectionItem* item);
  // Adds the item `make` inserts and `fill` sets up, inside one update
  // bracket: an item whose set-up raises is discarded unannounced.
  template <class Make, class Fill>
  auto AddFilled(Make&& make, Fill&& fill) -> decltype(make()) {
    BeginUpdate();
    auto* item = make();
    try {
      fill(*item);
    } catch (...) {
      Discard(item);
      EndUpdate();
      throw;
    }
    EndUpdate();
    return item;
  }

  // Called once per change (null item: the list itself changed).
  ChangeEvent OnChange;

 protected:
  // Takes `item`, inserted at `index` (-1: appended).
  TCollectionItem* Insert(std::unique_ptr<TCollectionItem> item, int index = -1);
  virtual void Update(TCollectionItem* item);
  void Changed(TCollectionItem* item);

 private:
  friend class TCollectionItem;
  TComponent* owner_;
  std::vector<std::unique_ptr<TCollectionItem>> items_;
  int update_count_ = 0;
  bool pending_ = false;
};

// An item with a name; a collection of them finds items by name ignoring case.
class TNamedItem : public TCollectionItem {
 public:
  using TCollectionItem::TCollectionItem;
  const std::string& Name() const { return name_; }
  // A name another item of the collection has (ignoring case) raises
  // "A component named %s already exists".
  virtual void SetName(std::string_view name);
  std::string DisplayName() const override { return name_; }

 private:
  std::string name_;
};

// A collection of definitions that belongs to a dataset: it knows whether it
// reflects the dataset's current structure (Updated).
class TDefCollection : public TCollection {
 public:
  explicit TDefCollection(TDataSet* data_set, TComponent* owner);
  TDataSet* DataSet() const { return data_set_; }
  // The component errors about the collection name: its owner, else its dataset.
  const TComponent* ErrorComponent() const;
  bool Updated() const { return updated_; }
  void SetUpdated(bool on) { updated_ = on; }
  // The first item named `name` ignoring case, or null.
  TNamedItem* Find(std::string_view name) const;
  int IndexOf(std::string_view name) const;

 protected:
  void Update(TCollectionItem* item) override;

 private:
  TDataSet* data_set_;
  bool updated_ = false;
};

}  // namespace kvdb::db
