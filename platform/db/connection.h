// TCustomConnection: what a database connection offers its datasets.
//
// The connection switches on and off through Connected (with the Before/After
// Connect and Disconnect events around the derived DoConnect/DoDisconnect)
// and keeps the datasets registered with it, so that a disconnection can
// close them first.
#pragma once
#include <functional>
#include <vector>

#include "platform/db/data_set.h"

namespace kvdb::db {

class TCustomConnection : public TComponent {
 public:
  using NotifyEvent = std::function<void(TCustomConnection&)>;

  TCustomConnection() = default;
  ~TCustomConnection() override;

  bool Connected() const { return GetConnected(); }
  void SetConnected(bool on);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }

  // Datasets registered with the connection, in the order of registration.
  const std::vector<TDataSet*>& DataSets() const { return clients_; }
  int DataSetCount() const { return int(clients_.size()); }
  // Closes every registered dataset, the last registered first.
  void CloseDataSets();
  void RegisterClient(TDataSet* data_set);
  void UnRegisterClient(TDataSet* data_set);

  NotifyEvent BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;

 protected:
  virtual void DoConnect() {}
  virtual void DoDisconnect() {}
  virtual bool GetConnected() const { return false; }
  // Derived destructors disconnect while their DoDisconnect still exists.
  void DisconnectForDestroy();

 private:
  std::vector<TDataSet*> clients_;
};

}  // namespace kvdb::db
