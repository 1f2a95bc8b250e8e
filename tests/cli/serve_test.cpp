// End to end: a library of everyday names with "#", "?", "%" and control bytes, scanned by the
// tool and served by a real static file server; every address in the playlist must answer 200
// with the very file it names.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/json_reader.h"
#include "tests/support/process.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

using ::qj::testing::ProcessOptions;
using ::qj::testing::ProcessResult;
using ::qj::testing::readFile;
using ::qj::testing::runTool;
using ::qj::testing::TempTree;

#if defined(QJSCAN_PYTHON)

// `python3 -m http.server` on a port of the loopback address that the system picks, serving
// dir. The port is read from the line the server prints once it listens, so the test neither
// guesses a free port nor races another process for it. The server is killed and reaped when
// the object goes, whatever the test did; on Linux also when the test process itself dies.
class StaticServer {
 public:
  StaticServer(const std::string& dir, const std::string& logPath) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
#if defined(__linux__)
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) _exit(126);
#endif
      (void)parent;
      int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log < 0 || ::dup2(out[1], 1) < 0 || ::dup2(log, 2) < 0) _exit(126);
      // Unbuffered, so that the line with the port arrives at once.
      ::execl(QJSCAN_PYTHON, QJSCAN_PYTHON, "-u", "-m", "http.server", "--bind", "127.0.0.1",
              "--directory", dir.c_str(), "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(out[0]);
      return;
    }
    out_ = out[0];
    readPort();
  }
  StaticServer(const StaticServer&) = delete;
  StaticServer& operator=(const StaticServer&) = delete;
  ~StaticServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Open until the server is gone: a write into a pipe without a reader would end it.
    ::close(out_);
  }

  int port() const { return port_; }
  // What the server printed before the port was found or the wait ended.
  const std::string& startup() const { return startup_; }

 private:
  // The port of the first whole line that names one; the line may come in several writes.
  void readPort() {
    const std::regex line(R"(port (\d+))");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[512];
    for (;;) {
      std::smatch m;
      const std::string lines = startup_.substr(0, startup_.rfind('\n') + 1);
      if (std::regex_search(lines, m, line)) {
        port_ = std::stoi(m[1].str());
        return;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return;
      pollfd p{out_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the server ended before it listened
      startup_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;  // the server's standard output
  int port_ = 0;
  std::string startup_;
};

struct Reply {
  int status = 0;  // 0 when no answer came
  std::string body;
  std::string error;
};

// One HTTP/1.0 GET of target on the loopback address, read to the end of the answer.
Reply fetch(int port, const std::string& target) {
  Reply r;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    r.error = "socket";
    return r;
  }
  timeval tv{10, 0};  // a server that hangs fails the test instead of holding it
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    r.error = "connect";
  } else {
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = ::send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(s);
  std::smatch m;
  if (std::regex_search(answer, m, std::regex(R"(^HTTP/1\.\d (\d{3}))"))) {
    r.status = std::stoi(m[1].str());
  } else if (r.error.empty()) {
    r.error = "no status line";
  }
  std::size_t head = answer.find("\r\n\r\n");
  if (head != std::string::npos) r.body = answer.substr(head + 4);
  return r;
}

// The request target a player sends for a URL of the playlist: the path after the host, with the
// bytes above ASCII percent-encoded, as every URL parser does before a request goes out.
std::string requestTarget(const std::string& url, const std::string& origin) {
  std::string t;
  for (char ch : url.substr(origin.size())) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      t += ch;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      t += '%';
      t += kHex[c >> 4];
      t += kHex[c & 0xF];
    }
  }
  return t;
}

// Every string of a JSON document, decoded.
std::vector<std::string> jsonStrings(const std::string& doc) {
  std::vector<std::string> all;
  for (std::size_t i = doc.find('"'); i != std::string::npos; i = doc.find('"', i + 1)) {
    std::size_t end = i + 1;
    while (end < doc.size() && doc[end] != '"') end += doc[end] == '\\' ? 2 : 1;
    if (end >= doc.size()) break;
    const std::optional<std::string> s = testing::readJsonString(doc.substr(i, end + 1 - i));
    EXPECT_TRUE(s) << doc.substr(i, end + 1 - i);
    all.push_back(s.value_or(""));
    i = end;
  }
  return all;
}

// The fixture library: each file holds its own path, so that an answer shows which file it came
// from. Names that would address another file when unescaped ("50%20off", "%41") lie beside
// that other file.
const std::vector<std::string> kLibraryFiles = {
    "Intro Clip.mp4",
    "Hits #1/Episode #1.mp4",
    "Hits #1/Episode #1.srt",
    "What If?/What If?.mkv",
    "What If?/What If?-poster.jpg",
    "100%/100%.webm",
    "100%/100%.en.vtt",
    "Sale/50%20off.mp4",
    "Sale/50 off.mp4",
    "Sale/%41.mp4",
    "Sale/A.mp4",
    "Odd\x01Names/tab\there.mp4",
    "Odd\x01Names/line\nbreak.mp4",
    "Odd\x01Names/escape\x1b and del\x7f.mp4",
    "Caf\xC3\xA9/\xC3\xA9t\xC3\xA9 \xE6\x97\xA5.mp4",
    "Rock & Roll/A+B=C; [live] 'x' (1),!$~.mp4",
    "Rock & Roll/A+B=C; [live] 'x' (1),!$~.chapter.json",
};

TEST(ServedPlaylist, EveryAddressAnswersWithItsFile) {
  TempTree t;
  for (const std::string& f : kLibraryFiles) t.file("lib/" + f, f);
  t.dir("lib/lists");
  StaticServer server(t.path("lib"), t.path("server.log"));
  ASSERT_NE(server.port(), 0) << "the server did not start: " << server.startup()
                              << readFile(t.path("server.log"));
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

  // A relative output path in the root: the printed address is where the file is served.
  ProcessOptions opts;
  opts.cwd = t.path("lib");
  ProcessResult r = runTool({"-dir", ".", "-prefix", origin + "/", "-out", "lists/all.json"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string playlistLine = "  playlist URL   : " + origin + "/lists/all.json\n";
  EXPECT_NE(r.out.find(playlistLine), std::string::npos) << r.out;
  const std::string doc = readFile(t.path("lib/lists/all.json"));
  Reply listed = fetch(server.port(), "/lists/all.json");
  EXPECT_EQ(listed.status, 200) << listed.error;
  EXPECT_EQ(listed.body, doc);

  std::vector<std::string> bodies;
  for (const std::string& url : jsonStrings(doc)) {
    if (url.rfind(origin + "/", 0) != 0) continue;
    Reply got = fetch(server.port(), requestTarget(url, origin));
    EXPECT_EQ(got.status, 200) << url << " " << got.error;
    bodies.push_back(got.body);
  }
  std::vector<std::string> want = kLibraryFiles;
  std::sort(want.begin(), want.end());
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, want) << "every file once, and each address gives its own file";
}

#else

TEST(ServedPlaylist, EveryAddressAnswersWithItsFile) {
  GTEST_SKIP() << "no Python 3 to serve the library with";
}

#endif

}  // namespace
}  // namespace qj
