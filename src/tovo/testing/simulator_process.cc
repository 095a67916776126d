/*
 * Starts a Python simulator as a child process, learns its port from its standard output, and then
 * drives it over HTTP. Start builds the command line, spawns the child and returns an object only
 * once the port is known. The control methods all go through Control, which turns a failed
 * transfer or any status but 200 into an error. Pid, standard input pipe and certificate directory
 * are stored in the object as soon as they exist, so an early return from Start cleans up through
 * the destructor.
 */
#include "tovo/testing/simulator_process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace tovo_mg::tovo::testing {
namespace {

// An empty TMPDIR counts as unset; otherwise the names built from it would land in the root
// directory.
std::string TempBase() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? t : "/tmp";
}

// libcurl's write callback: no exception may leave it, so an answer that
// cannot be kept ends the transfer.
size_t Collect(char* data, size_t size, size_t n, void* userp) {
  try {
    static_cast<std::string*>(userp)->append(data, size * n);
  } catch (...) {
    return 0;
  }
  return size * n;
}

}  // namespace

std::string SimulatorScript() {
  const char* dir = std::getenv("TOVO_SOURCE_DIR");
  std::string root = (dir != nullptr && *dir != '\0') ? dir : TOVO_DEFAULT_SOURCE_DIR;
  return root + "/tools/simulator/simulator.py";
}

TempFile::TempFile(const std::string& text) {
  std::string tmpl = TempBase() + "/tovo-test-XXXXXX";
  // mkstemp replaces the X's in place, so tmpl holds the real name only after this call.
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) std::abort();
  path_ = tmpl;
  size_t off = 0;
  // write may take fewer bytes than asked, so each round goes on at off. An empty text leaves an
  // empty file.
  while (off < text.size()) {
    const ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  close(fd);
}

TempFile::~TempFile() { unlink(path_.c_str()); }

common::Result<std::unique_ptr<SimulatorProcess>> SimulatorProcess::Start(
    const SimulatorOptions& options) {
  // The constructor is private, which std::make_unique could not call.
  std::unique_ptr<SimulatorProcess> sim(new SimulatorProcess());
  sim->tls_ = options.tls;
  std::vector<std::string> args = {"python3",
                                   SimulatorScript(),
                                   "--port",
                                   "0",
                                   "--exit-on-stdin-eof",
                                   "--api-key",
                                   options.api_key,
                                   "--secret-key",
                                   options.secret_key};
  // A scenario file wins when both it and generate are set.
  if (!options.scenario_file.empty()) {
    args.insert(args.end(), {"--scenario", options.scenario_file});
  } else if (!options.generate.empty()) {
    args.insert(args.end(), {"--generate", options.generate});
  }
  for (const std::string& f : options.faults) {
    args.insert(args.end(), {"--fault", f});
  }
  if (options.page_size > 0) {
    args.insert(args.end(), {"--page-size", std::to_string(options.page_size)});
  }
  if (options.tls) {
    std::string dir = TempBase() + "/tovo-sim-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
      return common::Error("cannot make a temporary directory");
    }
    // Stored before the next step that can fail, so that the destructor removes the directory. The
    // child writes the certificate later.
    sim->temp_dir_ = dir;
    sim->cert_file_ = dir + "/cert.pem";
    args.insert(args.end(), {"--tls", "--cert-out", sim->cert_file_});
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the parent's ends out of the child; holding the write end of its own
  // standard input, it would never see end of file. The copies dup2 makes below lack the flag and
  // survive the exec.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return common::Error("pipe failed");
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return common::Error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the spawn
  // returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc =
      posix_spawnp(&sim->pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copies of the child's ends: with the write end of out_pipe still open
  // here, a child that died early would give no end of file, and the loop below would wait out its
  // deadline.
  close(in_pipe[0]);
  close(out_pipe[1]);
  sim->stdin_fd_ = in_pipe[1];
  if (rc != 0) {
    // The pid is unspecified after a failed spawn; -1 keeps the destructor from signalling some
    // other process.
    sim->pid_ = -1;
    close(out_pipe[0]);
    return common::Error(std::string("cannot start python3: ") + std::strerror(rc));
  }

  // The first line is the port. Generating a large cloud takes a while.
  std::string line;
  // One deadline covers the whole loop, so output that arrives in pieces does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out_pipe[0], POLLIN, 0};
    // The check for time left comes first because poll takes a negative timeout as no limit. With
    // 119.5 s gone, poll waits at most 500 ms.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      close(out_pipe[0]);
      return common::Error("the simulator did not print its port");
    }
    char buf[64];
    const ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) {
      close(out_pipe[0]);
      return common::Error("the simulator ended before printing its port");
    }
    line.append(buf, static_cast<size_t>(n));
  }
  close(out_pipe[0]);
  // atoi stops at the newline, so "8080\n" gives 8080; text that does not start with a number
  // gives 0 and is refused.
  sim->port_ = std::atoi(line.c_str());
  if (sim->port_ <= 0) return common::Error("bad port line: " + line);
  return sim;
}

SimulatorProcess::~SimulatorProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    bool done = false;
    // Polls for up to 100 * 50 ms, about 5 s, before SIGKILL. The blocking waitpid after that
    // reaps the child, so no zombie stays behind.
    for (int i = 0; i < 100 && !done; ++i) {
      done = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!done) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (stdin_fd_ >= 0) close(stdin_fd_);
  // The certificate goes first, since rmdir removes only an empty directory.
  if (!cert_file_.empty()) unlink(cert_file_.c_str());
  if (!temp_dir_.empty()) rmdir(temp_dir_.c_str());
}

std::string SimulatorProcess::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string SimulatorProcess::base_url() const { return origin() + "/client/api"; }

// Any method but "POST" is sent as a GET and its body is ignored.
common::Result<std::string> SimulatorProcess::Control(const std::string& method,
                                                      const std::string& path,
                                                      const std::string& body) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return common::Error("curl_easy_init failed");
  std::string answer;
  const std::string url = origin() + path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy also overrides proxy variables in the environment, so the request goes straight
  // to the loopback address.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  if (tls_) curl_easy_setopt(h, CURLOPT_CAINFO, cert_file_.c_str());
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so body must outlive curl_easy_perform. The
    // explicit size below lets it hold zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // Must be read before the cleanup frees the handle; it stays 0 when no response came.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) {
    return common::Error(method + " " + path + ": " + curl_easy_strerror(rc));
  }
  if (status != 200) {
    return common::Error(method + " " + path + ": status " + std::to_string(status) +
                         ": " + answer);
  }
  return answer;
}

// Sends one fault per line: {"a", "b"} becomes "a\nb\n", and an empty list an empty body.
common::Status SimulatorProcess::SetFaults(const std::vector<std::string>& faults) {
  std::string body;
  for (const std::string& f : faults) body += f + "\n";
  return Control("POST", "/_control/fault", body).status();
}

common::Status SimulatorProcess::SetScenario(const std::string& scenario_json) {
  return Control("POST", "/_control/scenario", scenario_json).status();
}

common::Status SimulatorProcess::Reset() {
  return Control("POST", "/_control/reset", "").status();
}

common::Result<std::vector<SeenRequest>> SimulatorProcess::Requests() {
  common::Result<std::string> text = Control("GET", "/_control/requests", "");
  if (!text.ok()) return text.error();
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // get returns an error code, so true means failure here and in the conditions below.
  if (parser.parse(text.value()).get(doc)) {
    return common::Error("cannot parse the request log");
  }
  simdjson::dom::array list;
  if (doc["requests"].get_array().get(list)) {
    return common::Error("request log without requests");
  }
  std::vector<SeenRequest> out;
  for (simdjson::dom::element e : list) {
    SeenRequest r;
    // A key that is missing or not a string gives an empty string. The copy is needed because the
    // view points into the parser's memory, which ends with this method.
    const auto text_of = [&e](const char* key) {
      std::string_view v;
      return e[key].get_string().get(v) ? std::string() : std::string(v);
    };
    r.command = text_of("command");
    r.path = text_of("path");
    r.host = text_of("host");
    r.cookie = text_of("cookie");
    r.accept_encoding = text_of("accept_encoding");
    int64_t n = 0;
    // A missing or mistyped field leaves the default of SeenRequest in place.
    if (!e["peer_port"].get_int64().get(n)) r.peer_port = static_cast<int>(n);
    if (!e["status"].get_int64().get(n)) r.status = static_cast<int>(n);
    bool b = false;
    if (!e["signature_ok"].get_bool().get(b)) r.signature_ok = b;
    if (!e["proxied"].get_bool().get(b)) r.proxied = b;
    if (!e["redirect"].get_bool().get(b)) r.redirect = b;
    double t = 0;
    if (!e["time"].get_double().get(t)) r.time = t;
    if (!e["done"].get_double().get(t)) r.done = t;
    simdjson::dom::object params;
    if (!e["params"].get_object().get(params)) {
      for (auto [key, value] : params) {
        std::string_view v;
        // Parameters whose value is not a string are left out.
        if (!value.get_string().get(v)) r.params[std::string(key)] = v;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tovo_mg::tovo::testing
