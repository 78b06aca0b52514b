// A stand-in for the platform's package manager in tests: the
// PackageManager service over gRPC, plain text on loopback or mutual TLS on
// a Unix socket, with a test PKI made by the openssl command. It records
// every registration and report, and sends the stop announcement on demand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/server.h>

namespace fakeplatform {

// Certificates and keys under one folder, made once per call.
struct PKI {
  std::string caCert;            // the platform's authority
  std::string serverCert, serverKey;          // "localhost", signed by caCert
  std::string otherNameCert, otherNameKey;    // "box.invalid", signed by caCert
  std::string foreignCert, foreignKey;        // "localhost", signed by another CA
  std::string clientCert, clientKey;          // the application's, signed by caCert
  // Makes every file under dir; an error text when openssl fails.
  static std::optional<PKI> make(const std::string& dir, std::string& error);
};

// One StopProgress as it arrived, with field presence.
struct Report {
  std::optional<uint32_t> progress;
  std::optional<std::string> message;
  std::optional<std::string> error;
};

enum class Mode {
  Inhibit,           // keeps the stream open and waits for announce()
  Unimplemented,     // answers every call with UNIMPLEMENTED
  PermissionDenied,  // answers every call with PERMISSION_DENIED
};

struct Options {
  Mode mode = Mode::Inhibit;
  // Empty: plain text on 127.0.0.1 with a free port (see address()).
  std::string unixSocket;
  std::string certFile, keyFile;  // the platform's certificate (TLS only)
  std::string clientCAFile;       // the authority client certificates must chain to
};

class Platform {
 public:
  static std::unique_ptr<Platform> start(const Options& o, std::string& error);
  ~Platform();

  // "127.0.0.1:port" for plain text; "unix:<path>" for the socket.
  std::string address() const { return address_; }

  // Sends PrepareStop on the next stream that is registered and waiting.
  void announce();
  // Ends the next registered stream with a cancellation.
  void breakStream();

  int calls();          // InhibitStop calls seen
  int registrations();  // streams whose registration message arrived
  bool registrationsEmpty();  // every registration message had no field set
  int halfClosed();     // streams the application half-closed
  std::vector<Report> reports();

  // Waits until pred() holds (generous limits; the caller checks the result).
  bool waitCalls(int n, std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool waitRegistrations(int n, std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool waitReports(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool waitHalfClosed(int n, std::chrono::milliseconds limit = std::chrono::seconds(30));

  struct Impl;

 private:
  Platform() = default;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_;
};

}  // namespace fakeplatform
