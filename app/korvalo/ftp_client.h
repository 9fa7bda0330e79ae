// The FTP client of the backup at shut-down and of the options' Test
// button, through libcurl: passive mode, no proxy, the user name and the
// password handed over as they are (never written into an address, so ":",
// "@", "%" and "/" need no escaping), and a failure worded with the server's
// own last reply.
//
// Calls block; the windows run them off their thread (RunOffWindowThread).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace korvalo {

struct FtpSettings {
  std::string server;  // "host" or "host:port"
  std::string user;
  std::string password;
  std::string folder;  // changed to before the upload; empty: the login folder
  long connect_timeout_seconds = 30;
  // A transfer slower than one byte a second for this long is given up.
  long stall_timeout_seconds = 60;
};

struct FtpResult {
  bool ok = false;
  std::string message;  // what failed, with the server's last reply
};

// Why `settings` cannot be used (an empty server, a line break in a value,
// a server name that is no host), or empty.
std::string FtpSettingsProblem(const FtpSettings& settings);

// Connects and logs in, then disconnects.
FtpResult FtpLogin(const FtpSettings& settings);

// Uploads the file `local_file` as `remote_name` into `settings.folder`,
// replacing a file of that name: it is sent under a temporary name beside it
// and renamed over it once it is whole; a failed transfer deletes what it
// sent where the server allows it. `progress` (called on the calling thread,
// may be empty) gets the bytes sent and the bytes in all; a `cancel` that
// becomes true ends the transfer.
FtpResult FtpUpload(const FtpSettings& settings, const std::string& local_file, const std::string& remote_name,
                    const std::function<void(uint64_t done, uint64_t total)>& progress = {},
                    const std::atomic<bool>* cancel = nullptr);

// Runs `work` on a thread of its own while the window thread goes on
// handling its events; returns when `work` has ended. `work` must not touch
// widgets or the engine session of the window thread.
void RunOffWindowThread(const std::function<void()>& work);

}  // namespace korvalo
