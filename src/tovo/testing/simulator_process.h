#pragma once

// Runs the manager simulator (tools/simulator/simulator.py) as a child process
// for tests, and talks to its control paths. Test code only.

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace tovo_mg::tovo::testing {

// How a simulator is started. Members without a default say `{}`, so that a
// designated initializer may leave them out without a warning.
struct SimulatorOptions {
  // One of the two; neither serves a generated cloud of 3 zones, 100 VMs.
  std::string scenario_file{};
  std::string generate{};  // e.g. "zones=50,vms=100000"
  std::string api_key = "sim-api-key";
  std::string secret_key = "sim-secret-key-0123456789";
  std::vector<std::string> faults;  // NAME[=ARG][@COMMAND][*TIMES]
  int page_size = 0;                // 0: the simulator's default (500)
  bool tls = false;
  std::vector<std::string> extra_args{};
};

// An API request the simulator saw.
struct SeenRequest {
  std::string command;
  std::map<std::string, std::string> params;  // decoded
  std::string path;
  bool proxied = false;
  std::string host;
  std::string cookie;
  std::string accept_encoding;
  int peer_port = 0;
  bool signature_ok = false;
  int status = 0;
  bool redirect = false;
  // Seconds since the epoch: when the request came, and when its answer was
  // written (0: never, the client went away first).
  double time = 0;
  double done = 0;
};

// Owns the child process: the destructor stops it and waits for it. The
// child also stops when this process dies (its standard input closes). Not
// thread-safe.
class SimulatorProcess {
 public:
  static common::Result<std::unique_ptr<SimulatorProcess>> Start(
      const SimulatorOptions& options);
  ~SimulatorProcess();
  SimulatorProcess(const SimulatorProcess&) = delete;
  SimulatorProcess& operator=(const SimulatorProcess&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/client/api" (https with tls).
  std::string base_url() const;
  // "http://127.0.0.1:PORT".
  std::string origin() const;
  // The certificate to trust, with tls.
  const std::string& cert_file() const { return cert_file_; }

  // Replaces the faults that are on (none when empty).
  common::Status SetFaults(const std::vector<std::string>& faults);
  // Replaces the cloud with a scenario (the JSON text of a scenario file).
  common::Status SetScenario(const std::string& scenario_json);
  // Forgets the requests seen.
  common::Status Reset();
  // The API requests seen since the start or the last Reset.
  common::Result<std::vector<SeenRequest>> Requests();

 private:
  SimulatorProcess() = default;
  // One request to a control path; the body of a 200 answer.
  common::Result<std::string> Control(const std::string& method, const std::string& path,
                                      const std::string& body);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // closing it stops the child
  int port_ = 0;
  bool tls_ = false;
  std::string temp_dir_;
  std::string cert_file_;
};

// Path of tools/simulator/simulator.py: from TOVO_SOURCE_DIR when set, else
// from the source tree the tests were built from.
std::string SimulatorScript();

// A scratch file holding `text`, removed with the object. Owned by the test;
// not thread-safe.
class TempFile {
 public:
  explicit TempFile(const std::string& text);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tovo_mg::tovo::testing
