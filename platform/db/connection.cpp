// Connections and their registered datasets.
#include "platform/db/connection.h"

#include <algorithm>

namespace kvdb::db {

// Switches a connection on and off, with its events around the derived hooks, and keeps a list of
// datasets it does not own. Datasets enter and leave that list through their own SetConnection, so
// the destructor detaches them while walking a copy of it.
TCustomConnection::~TCustomConnection() {
  for (TDataSet* d : std::vector<TDataSet*>(clients_)) d->SetConnection(nullptr);
}

void TCustomConnection::SetConnected(bool on) {
  if (on == GetConnected()) return;
  if (on) {
    if (BeforeConnect) BeforeConnect(*this);
    DoConnect();
    if (AfterConnect) AfterConnect(*this);
  } else {
    if (BeforeDisconnect) BeforeDisconnect(*this);
    DoDisconnect();
    if (AfterDisconnect) AfterDisconnect(*this);
  }
}

void TCustomConnection::DisconnectForDestroy() {
  if (GetConnected()) DoDisconnect();
}

void TCustomConnection::CloseDataSets() {
  // A dataset may unregister (or register another) while it closes.
  for (size_t guard = 0; guard < 100000; ++guard) {
    // The search starts again from the end after each close, since the close may have changed the
    // list and invalidated the iterator.
    auto it = std::find_if(clients_.rbegin(), clients_.rend(), [](TDataSet* d) { return d->Active(); });
    if (it == clients_.rend()) return;
    (*it)->Close();
  }
}

void TCustomConnection::RegisterClient(TDataSet* data_set) {
  if (std::find(clients_.begin(), clients_.end(), data_set) == clients_.end()) clients_.push_back(data_set);
}

void TCustomConnection::UnRegisterClient(TDataSet* data_set) {
  clients_.erase(std::remove(clients_.begin(), clients_.end(), data_set), clients_.end());
}

}  // namespace kvdb::db
