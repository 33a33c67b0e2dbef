// Stand-ins of the user's file manager for GUI tests.
//
// FakeFileManager owns org.freedesktop.FileManager1 on the test's session bus
// (through a connection and a thread of its own) and notes every ShowItems
// call. FolderHandler makes the record_open helper the default handler of
// folders for GIO, through a desktop file and mimeapps.list in the XDG
// folders of the test, and reads back what it was asked to open.
#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ktl::test {

class FakeFileManager {
 public:
  FakeFileManager() = default;
  ~FakeFileManager();
  FakeFileManager(const FakeFileManager&) = delete;
  FakeFileManager& operator=(const FakeFileManager&) = delete;

  // Owns the name and answers; false when it could not.
  bool start();
  // Gives the name up and stops answering.
  void stop();
  // The addresses every ShowItems call named, in order.
  std::vector<std::string> shown();

 private:
  void serve(std::promise<bool>* ready);

  std::mutex mutex_;
  std::vector<std::string> shown_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
};

class FolderHandler {
 public:
  // Call after the XDG folders are set (XDG_DATA_HOME, XDG_CONFIG_HOME) and
  // before GIO first looks for applications.
  FolderHandler();
  // The arguments of every run so far, one per line.
  std::vector<std::string> opened() const;

 private:
  std::filesystem::path log_;
};

}  // namespace ktl::test
