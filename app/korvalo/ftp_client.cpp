// The FTP client over libcurl.
#include "app/korvalo/ftp_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace korvalo {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool HasLineBreakOrControl(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// Everything but the unreserved characters and "/" goes escaped into the
// address's path.
std::string EscapePath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string Host(std::string server) {
  if (server.rfind("ftp://", 0) == 0) server = server.substr(6);
  while (!server.empty() && server.back() == '/') server.pop_back();
  return server;
}

// The address of `name` in `folder`: a folder that begins with "/" is taken
// from the server's root, any other from the login folder.
std::string Url(const FtpSettings& s, const std::string& name) {
  std::string url = "ftp://" + Host(s.server) + "/";
  std::string folder = s.folder;
  for (char& c : folder)
    if (c == '\\') c = '/';
  if (!folder.empty()) {
    if (folder.front() == '/') url += "%2F";
    while (!folder.empty() && folder.front() == '/') folder.erase(0, 1);
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    if (!folder.empty()) url += EscapePath(folder) + "/";
  }
  return url + EscapePath(name);
}

struct Transfer {
  std::FILE* file = nullptr;
  std::string last_reply;
  const std::function<void(uint64_t, uint64_t)>* progress = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  bool sending = false;  // the server took the upload command
};

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_IN) return 0;
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // A reply of several lines ends with "nnn text": keep the last full reply.
  if (line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0]))) t->last_reply = line;
  return 0;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->sending = true;
  return std::fread(buffer, size, count, t->file);
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t upload_total, curl_off_t upload_now) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel != nullptr && t->cancel->load()) return 1;
  if (t->progress != nullptr && *t->progress) (*t->progress)(uint64_t(upload_now), uint64_t(upload_total));
  return 0;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// A send buffer of a fixed, moderate size: the progress then counts what the
// server took rather than what the system buffered, which on a fast link
// could be the whole archive at once.
int OnSocket(void*, curl_socket_t socket, curlsocktype) {
  const int size = 512 * 1024;
  ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return CURL_SOCKOPT_OK;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

FtpResult Perform(const FtpSettings& s, const std::string& url, Transfer& transfer,
                  const std::function<void(CURL*)>& configure) {
  FtpResult result;
  if (std::string problem = FtpSettingsProblem(s); !problem.empty()) {
    result.message = problem;
    return result;
  }
  GlobalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    result.message = "The FTP client could not be started.";
    return result;
  }
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
  curl_easy_setopt(c, CURLOPT_USERNAME, s.user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, s.password.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, s.connect_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, s.stall_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_SINGLECWD));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);  // the replies reach OnDebug
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, OnSocket);
  configure(c);
  const CURLcode code = curl_easy_perform(c);
  if (code == CURLE_OK) {
    result.ok = true;
    return result;
  }
  result.message = error[0] != 0 ? error : curl_easy_strerror(code);
  while (!result.message.empty() && result.message.back() == '\n') result.message.pop_back();
  if (code == CURLE_ABORTED_BY_CALLBACK) result.message = "The transfer was cancelled.";
  if (!transfer.last_reply.empty()) result.message += "\nThe server's last reply: " + transfer.last_reply;
  return result;
}

}  // namespace

std::string FtpSettingsProblem(const FtpSettings& s) {
  const std::string host = Host(s.server);
  if (host.empty()) return "No FTP server is set.";
  for (unsigned char c : host)
    if (c <= ' ' || c == 0x7F || c == '/' || c == '@' || c == '\\' || c == '?' || c == '#')
      return "\"" + host + "\" is no FTP server name.";
  if (HasLineBreakOrControl(s.user) || HasLineBreakOrControl(s.password))
    return "The FTP user name and password cannot hold line breaks or control characters.";
  if (HasLineBreakOrControl(s.folder)) return "The FTP folder cannot hold line breaks or control characters.";
  return {};
}

FtpResult FtpLogin(const FtpSettings& settings) {
  Transfer transfer;
  FtpSettings root = settings;
  root.folder.clear();
  // No transfer: the login, then the end of the session.
  return Perform(root, Url(root, ""), transfer, [](CURL* c) { curl_easy_setopt(c, CURLOPT_NOBODY, 1L); });
}

namespace {

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Commands = std::unique_ptr<curl_slist, SlistDeleter>;

Commands MakeCommands(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const std::string& line : lines) list = curl_slist_append(list, line.c_str());
  return Commands(list);
}

// `name` in the settings' folder, as a command's argument given from the
// login folder (commands sent before the transfer run there).
std::string PathFromLogin(const FtpSettings& s, const std::string& name) {
  std::string folder = s.folder;
  for (char& c : folder)
    if (c == '\\') c = '/';
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty()) return name;
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// A name of its own for each upload, so that two programs uploading at once
// never write into one file.
std::string TemporaryName(const std::string& remote_name) {
  static const char* hex = "0123456789abcdef";
  std::random_device random;
  std::string tag;
  for (int i = 0; i < 8; ++i) tag += hex[random() & 15];
  return remote_name + "." + tag + ".part";
}

// Runs FTP commands in a session of their own (no transfer).
FtpResult RunCommands(const FtpSettings& settings, const std::vector<std::string>& lines) {
  FtpSettings root = settings;
  root.folder.clear();
  Transfer transfer;
  const Commands commands = MakeCommands(lines);
  return Perform(root, Url(root, ""), transfer, [&](CURL* c) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_QUOTE, commands.get());
  });
}

}  // namespace

// The archive goes up under a temporary name and is renamed over the old one
// only when the server has it whole, so a broken transfer never leaves a
// partial file where the last good backup was.
FtpResult FtpUpload(const FtpSettings& settings, const std::string& local_file, const std::string& remote_name,
                    const std::function<void(uint64_t, uint64_t)>& progress, const std::atomic<bool>* cancel) {
  FtpResult result;
  if (std::string problem = FtpSettingsProblem(settings); !problem.empty()) {
    result.message = problem;
    return result;
  }
  std::FILE* file = std::fopen(local_file.c_str(), "rb");
  if (file == nullptr) {
    result.message = "The file " + local_file + " cannot be read.";
    return result;
  }
  std::fseek(file, 0, SEEK_END);
  const long size = std::ftell(file);
  std::fseek(file, 0, SEEK_SET);
  Transfer transfer;
  transfer.file = file;
  transfer.progress = &progress;
  transfer.cancel = cancel;
  const std::string temporary = TemporaryName(remote_name);
  // After the transfer, in the folder it went to.
  const Commands rename = MakeCommands({"RNFR " + temporary, "RNTO " + remote_name});
  result = Perform(settings, Url(settings, temporary), transfer, [&](CURL* c) {
    curl_easy_setopt(c, CURLOPT_POSTQUOTE, rename.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(size < 0 ? 0 : size));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  });
  std::fclose(file);
  if (result.ok || !transfer.sending) return result;
  // What did arrive is removed where the server lets it, also when only the
  // rename failed: the old archive then stays as it was. The reason given is
  // that of the upload.
  RunCommands(settings, {"*DELE " + PathFromLogin(settings, temporary)});
  return result;
}

void RunOffWindowThread(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
  });
  QEventLoop loop;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done) loop.quit();
  });
  poll.start();
  if (!done) loop.exec();
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace korvalo
