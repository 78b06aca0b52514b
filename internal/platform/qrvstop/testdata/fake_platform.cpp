/*
 * Serves the PackageManager InhibitStop call for tests and builds the certificates that it and the
 * client use. PKI::make runs the openssl command to create two authorities and four leaf key pairs
 * in one folder. Platform::start then listens either in plain text on a loopback port or with
 * mutual TLS on a Unix socket. Each InhibitStop call is counted and then either refused at once,
 * in the two refusal modes, or reads one registration message and records every later StopProgress
 * on a reader thread while the handler waits for announce() or breakStream(). All counters and
 * reports live in Impl under one mutex, and each change wakes the condition variable that the wait
 * helpers block on.
 */
#include "internal/platform/qrvstop/testdata/fake_platform.h"

#include <thread>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "sys/package_manager.grpc.pb.h"
#include "tests/support/support.h"

namespace fakeplatform {
namespace {

using namespace std::chrono_literals;
using cloud::quoravel::apis::sys::PackageManager;
using cloud::quoravel::apis::sys::PrepareStop;
using cloud::quoravel::apis::sys::StopProgress;

// Runs openssl with a 60 second limit. On failure, error gets the subcommand (args[0]), the exit
// status and the captured output, so callers only need to check the bool.
bool openssl(const std::vector<std::string>& args, std::string& error) {
  base::RunResult r = testsupport::runWithTimeout("openssl", args, 60s);
  if (r.status.success()) return true;
  error = "openssl " + args[0] + ": " + r.status.text() + "\n" + r.output;
  return false;
}

// An EC key and a certificate for name, signed by the given authority.
bool issue(const std::string& dir, const std::string& stem, const std::string& name, const std::string& usage,
           const std::string& caCert, const std::string& caKey, std::string& error) {
  // Writes an extension file that puts name into subjectAltName, marks the leaf as no authority
  // and limits it to the given extended key usage. It then makes a fresh P-256 key and request and
  // has caCert sign it for two days. Without the -extfile step the certificate would carry name
  // only in its subject.
  std::string key = dir + "/" + stem + ".key", csr = dir + "/" + stem + ".csr", crt = dir + "/" + stem + ".crt";
  std::string ext = dir + "/" + stem + ".ext";
  if (base::writeFileAtomic(ext, "subjectAltName=DNS:" + name + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=" +
                                     usage + "\n")) {
    error = "write " + ext;
    return false;
  }
  return openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  key, "-out", csr, "-subj", "/CN=" + name},
                 error) &&
         openssl({"x509", "-req", "-in", csr, "-CA", caCert, "-CAkey", caKey, "-CAcreateserial", "-days", "2",
                  "-extfile", ext, "-out", crt},
                 error);
}

// A self-signed P-256 authority, written as dir/stem.key and dir/stem.crt and valid for two days.
bool authority(const std::string& dir, const std::string& stem, const std::string& name, std::string& error) {
  return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  dir + "/" + stem + ".key", "-out", dir + "/" + stem + ".crt", "-days", "2", "-subj", "/CN=" + name},
                 error);
}

// A missing or unreadable file yields an empty string, which goes into the TLS options unchanged.
std::string readOrEmpty(const std::string& path) { return base::readFile(path).value_or(""); }

}  // namespace

// The first failing step sets error, and the || chain stops there, so the text names that step.
std::optional<PKI> PKI::make(const std::string& dir, std::string& error) {
  if (base::mkdirAll(dir)) {
    error = "mkdir " + dir;
    return std::nullopt;
  }
  // Order matters: each leaf needs its authority's files already on disk. server is the matching
  // platform certificate; other-name has the right authority but a name other than localhost;
  // foreign has the right name under an authority the client does not trust; client is the
  // application's half of the mutual TLS handshake.
  if (!authority(dir, "ca", "test platform CA", error) || !authority(dir, "other-ca", "another CA", error) ||
      !issue(dir, "server", "localhost", "serverAuth", dir + "/ca.crt", dir + "/ca.key", error) ||
      !issue(dir, "other-name", "box.invalid", "serverAuth", dir + "/ca.crt", dir + "/ca.key", error) ||
      !issue(dir, "foreign", "localhost", "serverAuth", dir + "/other-ca.crt", dir + "/other-ca.key", error) ||
      !issue(dir, "client", "app", "clientAuth", dir + "/ca.crt", dir + "/ca.key", error)) {
    return std::nullopt;
  }
  PKI p;
  p.caCert = dir + "/ca.crt";
  p.serverCert = dir + "/server.crt";
  p.serverKey = dir + "/server.key";
  p.otherNameCert = dir + "/other-name.crt";
  p.otherNameKey = dir + "/other-name.key";
  p.foreignCert = dir + "/foreign.crt";
  p.foreignKey = dir + "/foreign.key";
  p.clientCert = dir + "/client.crt";
  p.clientKey = dir + "/client.key";
  return p;
}

// Every counter, pending request and report is guarded by mu, and each change is followed by
// cv.notify_all so that waitFor and the handler loops wake.
struct Platform::Impl final : public PackageManager::Service {
  Mode mode = Mode::Inhibit;
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  int registrations = 0;
  bool registrationsEmpty = true;
  int halfClosed = 0;
  // announcePending and breakPending are requests, and each one is consumed by exactly one
  // registered stream.
  int announcePending = 0;
  int breakPending = 0;
  bool stopping = false;
  std::vector<Report> reports;

  grpc::Status InhibitStop(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<PrepareStop, StopProgress>* rw) override {
    {
      std::lock_guard<std::mutex> g(mu);
      calls++;
      cv.notify_all();
    }
    if (mode == Mode::Unimplemented) return {grpc::StatusCode::UNIMPLEMENTED, "stop inhibition is not supported"};
    if (mode == Mode::PermissionDenied) return {grpc::StatusCode::PERMISSION_DENIED, "application may not inhibit"};

    StopProgress reg;
    // The first message is the registration. A stream that ends before sending one gets CANCELLED
    // and is not counted as a registration.
    if (!rw->Read(&reg)) return {grpc::StatusCode::CANCELLED, "no registration"};
    bool readerDone = false;
    {
      std::lock_guard<std::mutex> g(mu);
      registrations++;
      // registrationsEmpty becomes false for good once any registration has bytes or a present
      // field. For example, a progress of 0 that is explicitly set makes has_progress true and so
      // counts as not empty.
      if (reg.ByteSizeLong() != 0 || reg.has_progress() || reg.has_message() || reg.has_error()) {
        registrationsEmpty = false;
      }
      cv.notify_all();
    }
    // The reader captures rw and the handler's locals by reference; they stay valid because the
    // handler joins the thread before returning. When Read fails, a half-close is counted only if
    // the call was not cancelled, so a stream ended by TryCancel is never taken as the application
    // half-closing.
    std::thread reader([&] {
      StopProgress m;
      while (rw->Read(&m)) {
        Report r;
        if (m.has_progress()) r.progress = m.progress();
        if (m.has_message()) r.message = m.message();
        if (m.has_error()) r.error = m.error();
        std::lock_guard<std::mutex> g(mu);
        reports.push_back(r);
        cv.notify_all();
      }
      std::lock_guard<std::mutex> g(mu);
      if (!ctx->IsCancelled()) halfClosed++;
      readerDone = true;
      cv.notify_all();
    });

    std::unique_lock<std::mutex> lk(mu);
    bool announce = false, brk = false;
    // The call's cancellation has no wake-up of its own; look at it often.
    while (!readerDone && !stopping && !ctx->IsCancelled()) {
      // Announce is checked before break, so when both are pending this stream gets the
      // announcement and the break waits for the next registered stream.
      if (announcePending > 0) {
        announcePending--;
        announce = true;
        break;
      }
      if (breakPending > 0) {
        breakPending--;
        brk = true;
        break;
      }
      cv.wait_for(lk, 20ms);
    }
    lk.unlock();
    // After PrepareStop the stream stays open until the application half-closes, the server stops
    // or the call is cancelled, so reports sent after the announcement still reach the reader.
    if (announce) {
      rw->Write(PrepareStop());
      lk.lock();
      while (!readerDone && !stopping && !ctx->IsCancelled()) cv.wait_for(lk, 20ms);
      lk.unlock();
    }
    // Cancelling makes the reader's blocked Read fail so that the join can finish. A stream that
    // the application half-closed ends with OK and no cancellation.
    if (brk || stopping || !readerDone) ctx->TryCancel();
    reader.join();
    return grpc::Status::OK;
  }

  // Returns whether pred held before limit elapsed. pred runs with mu held, so it may read the
  // counters directly.
  template <typename Pred>
  bool waitFor(std::chrono::milliseconds limit, Pred pred) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, limit, pred);
  }
};

std::unique_ptr<Platform> Platform::start(const Options& o, std::string& error) {
  std::unique_ptr<Platform> p(new Platform());
  p->impl_ = std::make_unique<Impl>();
  p->impl_->mode = o.mode;
  grpc::ServerBuilder b;
  int port = 0;
  // Port 0 asks for a free port. Its number is written to port only by BuildAndStart, which is why
  // address_ is set at the end for this case.
  if (o.unixSocket.empty()) {
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  } else {
    (void)base::removeFile(o.unixSocket);
    // Clients must present a certificate that chains to clientCAFile. The server's key pair is
    // read from disk here, once.
    grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = readOrEmpty(o.clientCAFile);
    tls.pem_key_cert_pairs.push_back({readOrEmpty(o.keyFile), readOrEmpty(o.certFile)});
    b.AddListeningPort("unix:" + o.unixSocket, grpc::SslServerCredentials(tls));
    p->address_ = "unix:" + o.unixSocket;
  }
  b.RegisterService(p->impl_.get());
  p->server_ = b.BuildAndStart();
  if (!p->server_) {
    error = "the fake platform could not start";
    return nullptr;
  }
  if (o.unixSocket.empty()) p->address_ = "127.0.0.1:" + std::to_string(port);
  return p;
}

// Setting stopping first makes every handler loop leave within one 20 ms poll and cancel its
// stream. Shutdown then waits at most 5 s for the handlers to return.
Platform::~Platform() {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + 5s);
}

// Queues one announcement. With no stream registered and waiting, it goes to the next stream that
// registers.
void Platform::announce() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->announcePending++;
  impl_->cv.notify_all();
}

void Platform::breakStream() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->breakPending++;
  impl_->cv.notify_all();
}

int Platform::calls() {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->calls;
}
int Platform::registrations() {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->registrations;
}
bool Platform::registrationsEmpty() {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->registrationsEmpty;
}
int Platform::halfClosed() {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->halfClosed;
}
std::vector<Report> Platform::reports() {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->reports;
}

bool Platform::waitCalls(int n, std::chrono::milliseconds limit) {
  return impl_->waitFor(limit, [&] { return impl_->calls >= n; });
}
bool Platform::waitRegistrations(int n, std::chrono::milliseconds limit) {
  return impl_->waitFor(limit, [&] { return impl_->registrations >= n; });
}
// The same waitFor rule applies to the report list, compared by its size.
bool Platform::waitReports(size_t n, std::chrono::milliseconds limit) {
  return impl_->waitFor(limit, [&] { return impl_->reports.size() >= n; });
}
bool Platform::waitHalfClosed(int n, std::chrono::milliseconds limit) {
  return impl_->waitFor(limit, [&] { return impl_->halfClosed >= n; });
}

}  // namespace fakeplatform
