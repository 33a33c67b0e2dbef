#include "support/update_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ktl::test {
namespace fs = std::filesystem;

// The argv pointers point into `args`, so `args` must outlive the spawn. Stdout and stderr are
// captured apart and joined with stdout first. A spawn failure throws; otherwise the answer is 0
// for a clean exit, the exit code for any other normal exit, and -1 when a signal ended the
// program.
int run_program(const std::vector<std::string>& args, std::string* output) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = -1;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status,
                    &error)) {
    std::string why = error ? error->message : "unknown";
    g_clear_error(&error);
    throw std::runtime_error("could not run " + args[0] + ": " + why);
  }
  if (output) *output = std::string(out ? out : "") + std::string(err ? err : "");
  g_free(out);
  g_free(err);
  return g_spawn_check_wait_status(status, nullptr) ? 0 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

namespace {

// The captured output goes into the exception, so a failing openssl or minisign call shows its own
// message.
void must_run(const std::vector<std::string>& args) {
  std::string output;
  if (run_program(args, &output) != 0) throw std::runtime_error(args[0] + " failed: " + output);
}

}  // namespace

TestCa::TestCa(const fs::path& folder)
    : ca_cert(folder / "ca.crt"), server_cert(folder / "server.crt"), server_key(folder / "server.key") {
  const fs::path ca_key = folder / "ca.key";
  const fs::path csr = folder / "server.csr";
  const fs::path ext = folder / "server.ext";
  fs::create_directories(folder);
  // The CA is self-signed on P-256 and marked critical CA:TRUE, with key usage limited to signing
  // certificates and CRLs; its key stays in the folder for the signing step below.
  must_run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", ca_key.string(), "-out", ca_cert.string(), "-days", "2", "-subj", "/CN=Kestrelune test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  // The subject CN is only a label; clients match the subjectAltName from the extensions file
  // written next.
  must_run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            server_key.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"});
  write_file(ext,
             "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  // The extensions reach the certificate only through -extfile, and -CAcreateserial lets openssl
  // create the serial file that signing needs.
  must_run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_cert.string(), "-CAkey", ca_key.string(),
            "-CAcreateserial", "-out", server_cert.string(), "-days", "2", "-extfile", ext.string()});
}

TlsServer::TlsServer(const TestCa& ca, int port)
    : port_(port),
      server_(std::make_unique<httplib::SSLServer>(ca.server_cert.c_str(), ca.server_key.c_str())) {
  // Idle keep-alive connections are dropped after one second.
  server_->set_keep_alive_timeout(1);
}

TlsServer::~TlsServer() {
  // listen_after_bind returns only once the server is stopped, so stop must come before the join.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

bool TlsServer::start() {
  if (port_ == 0) {
    // bind_to_any_port answers the chosen port, or a value of zero or below on failure; port_ then
    // holds the real port for url().
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
  } else if (!server_->bind_to_port("127.0.0.1", port_)) {
    return false;
  }
  // The loop after the thread starts spins until the server reports it is running, so a request
  // made right after start() finds it listening.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
  return true;
}

std::string TlsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

MinisignKey::MinisignKey(const fs::path& folder)
    : public_file(folder / "minisign.pub"), secret_file(folder / "minisign.key") {
  fs::create_directories(folder);
  must_run({"minisign", "-G", "-f", "-W", "-p", public_file.string(), "-s", secret_file.string()});
}

// Encodes the whole public-key file, comment line and newlines included, not just the key line.
std::string MinisignKey::setting() const {
  const std::string text = read_file(public_file);
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
  std::string s = b64;
  g_free(b64);
  return s;
}

// The bytes are signed from a file in a temporary folder; -t sets the trusted comment and -l picks
// the legacy form.
std::string MinisignKey::sign(const std::string& data, const std::string& trusted_comment, bool legacy) const {
  TempDir dir;
  const fs::path file = dir / "package.tar.gz";
  const fs::path sig = dir / "package.tar.gz.minisig";
  write_file(file, data);
  std::vector<std::string> args{"minisign", "-S", "-s", secret_file.string(), "-m", file.string(), "-x", sig.string(),
                                "-t", trusted_comment};
  if (legacy) args.push_back("-l");
  must_run(args);
  return read_file(sig);
}

namespace {

// libarchive write callback: appends each compressed chunk to the std::string passed as client
// data and reports every byte as taken.
la_ssize_t append(archive*, void* user, const void* buffer, size_t length) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// With `raw` the format wraps one entry's data with no tar framing; otherwise the entries form a
// restricted pax tar. Both pass through gzip.
struct Writer {
  Writer(bool raw) : a(archive_write_new()) {
    if (raw) {
      archive_write_set_format_raw(a);
    } else {
      archive_write_set_format_pax_restricted(a);
    }
    archive_write_add_filter_gzip(a);
    archive_write_set_bytes_in_last_block(a, 1);  // no padding after the gzip stream
    archive_write_open(a, &out, nullptr, append, nullptr);
  }
  ~Writer() { archive_write_free(a); }
  // Closing flushes the gzip trailer into `out` before it is returned; the destructor still frees
  // the handle.
  std::string finish() {
    archive_write_close(a);
    return out;
  }
  archive* a;
  std::string out;
};

}  // namespace

std::string make_archive(const std::vector<ArchiveEntry>& entries) {
  Writer w(false);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    // A fixed mtime makes the same entries give the same bytes on every run.
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.type) {
      case ArchiveEntry::Type::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Type::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Type::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.target.c_str());
        break;
      // A hard link is stored as a regular entry with a link target and size 0, so no data follows
      // its header.
      case ArchiveEntry::Type::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.target.c_str());
        archive_entry_set_size(entry, 0);
        break;
    }
    if (archive_write_header(w.a, entry) != ARCHIVE_OK) {
      throw std::runtime_error(std::string("archive header: ") + archive_error_string(w.a));
    }
    if (e.type == ArchiveEntry::Type::file && !e.data.empty()) archive_write_data(w.a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  return w.finish();
}

std::string make_package(const fs::path& folder) {
  std::vector<ArchiveEntry> entries;
  std::vector<fs::path> paths;
  // Directory iteration order is unspecified; sorting keeps the output stable and puts each folder
  // before its contents, since a parent path sorts ahead of its children.
  for (const auto& item : fs::recursive_directory_iterator(folder)) paths.push_back(item.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    ArchiveEntry e;
    e.path = fs::relative(p, folder).string();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    e.mode = static_cast<int>(st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) {
      e.type = ArchiveEntry::Type::folder;
    } else if (S_ISLNK(st.st_mode)) {
      e.type = ArchiveEntry::Type::symlink;
      e.target = fs::read_symlink(p).string();
    } else {
      e.data = read_file(p);
    }
    entries.push_back(std::move(e));
  }
  return make_archive(entries);
}

std::string make_oversized_archive(const std::string& path, std::size_t declared, const std::string& data) {
  // A ustar header by hand: name, mode, owner, group, size, time, checksum,
  // type '0', "ustar\0" "00".
  std::string header(512, '\0');
  auto put = [&](size_t at, const std::string& s) { std::memcpy(header.data() + at, s.data(), s.size()); };
  // Writes width-1 zero-padded octal digits, leaving the last byte of the field as the header's
  // NUL; octal(0644, 8) gives "0000644".
  auto octal = [](unsigned long long v, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", width - 1, v);
    return std::string(buf);
  };
  put(0, path);
  put(100, octal(0644, 8));
  put(108, octal(0, 8));
  put(116, octal(0, 8));
  put(124, octal(declared, 12));
  put(136, octal(1700000000, 12));
  put(148, std::string(8, ' '));
  header[156] = '0';
  put(257, std::string("ustar\0", 6));
  put(263, "00");
  // The checksum is summed while its field holds eight spaces, then stored as six digits, a NUL
  // and a space.
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  put(148, octal(sum, 7));
  header[154] = '\0';
  header[155] = ' ';
  std::string tar = header + data;
  // Padding and end blocks come from the real data, not `declared`: 1000 data bytes give
  // 512+1000=1512, rounded to 2048, plus 1024 zeros for 3072.
  tar.resize((tar.size() + 511) / 512 * 512, '\0');
  tar += std::string(1024, '\0');

  // The raw format gzips the hand-built tar byte for byte; the "raw" entry name is not part of the
  // output.
  Writer w(true);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "raw");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(tar.size()));
  archive_write_header(w.a, entry);
  archive_write_data(w.a, tar.data(), tar.size());
  archive_entry_free(entry);
  return w.finish();
}

}  // namespace ktl::test
