// Dialling the platform: target and transport, mutual TLS from the PEM
// files, and the gRPC stream behind the Stream and Conn interfaces.
//
// Lock order: grpcCall::finishMu before grpcCall::mu.
#include <cstdlib>
#include <thread>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "internal/base/files.h"
#include "internal/platform/qrvstop/qrvstop.h"
#include "sys/package_manager.grpc.pb.h"

namespace qrvstop {
namespace {

using namespace std::chrono_literals;
using cloud::quoravel::apis::sys::PackageManager;

// How long a released stream may take to see the platform end the call
// before it is cancelled; the half-close and the last reports reach the
// platform first.
constexpr base::Duration kReleaseWait = 2s;
// Dial progress is checked this often, so a cancelled scope ends a dial soon.
constexpr auto kDialSlice = 50ms;

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

const char* codeName(int code) {
  static const char* const names[] = {
      "OK",          "CANCELLED",         "UNKNOWN",          "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
      "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
      "OUT_OF_RANGE", "UNIMPLEMENTED",     "INTERNAL",         "UNAVAILABLE",      "DATA_LOSS",         "UNAUTHENTICATED",
  };
  return code >= 0 && code < 17 ? names[code] : "UNKNOWN";
}

// One identity per gRPC status code, so a code survives wrapping.
const base::Error& codeError(int code) {
  static const std::vector<base::Error> codes = [] {
    std::vector<base::Error> v;
    for (int c = 0; c < 17; c++) v.push_back(base::sentinel(std::string("grpc status ") + codeName(c)));
    return v;
  }();
  return codes[code >= 0 && code < 17 ? code : grpc::StatusCode::UNKNOWN];
}

// Every certificate of a PEM text, written out again; nothing else of the
// text reaches the TLS layer.
std::string pemCertificates(const std::string& text, int& count) {
  count = 0;
  std::string out;
  BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    BIO* mem = BIO_new(BIO_s_mem());
    if (PEM_write_bio_X509(mem, cert) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(mem, &data);
      out.append(data, static_cast<size_t>(n));
      count++;
    }
    BIO_free(mem);
    X509_free(cert);
  }
  BIO_free(in);
  return out;
}

// Checks that the certificate and the key parse and belong together.
base::Error checkKeyPair(const std::string& certPEM, const std::string& keyPEM, const std::string& certPath,
                         const std::string& keyPath) {
  BIO* cb = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  if (!cert) return base::errorf("load key pair: no certificate in {}", certPath);
  BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  base::Error err;
  if (!key) {
    err = base::errorf("load key pair: no private key in {}", keyPath);
  } else if (X509_check_private_key(cert, key) != 1) {
    err = base::errorf("load key pair: private key {} does not match certificate {}", keyPath, certPath);
  }
  EVP_PKEY_free(key);
  X509_free(cert);
  return err;
}

// The call behind one stream. Finish runs at most once and never beside a
// Read: the sync API allows one reader and one writer at a time, and Finish
// only once nothing reads.
struct grpcCall {
  ~grpcCall() {
    if (cancelID) owner.removeCallback(cancelID);
  }

  base::Context owner = base::Context::background();  // the scope the call lives in
  uint64_t cancelID = 0;    // owner's callback that ends the call
  grpc::ClientContext ctx;
  std::unique_ptr<PackageManager::Stub> stub;
  std::unique_ptr<grpc::ClientReaderWriter<StopProgress, PrepareStop>> rw;
  std::mutex finishMu;      // held while Finish runs
  std::mutex mu;            // guards receiving, finished, status
  bool receiving = false;   // a Read is in progress
  bool finished = false;
  grpc::Status status;

  base::Error finish() {
    std::lock_guard<std::mutex> fg(finishMu);
    {
      std::lock_guard<std::mutex> g(mu);
      if (finished) return toError(status);
      if (receiving) return base::newError("stream ended");
    }
    grpc::Status s = rw->Finish();
    std::lock_guard<std::mutex> g(mu);
    finished = true;
    status = s;
    return toError(status);
  }

  static base::Error toError(const grpc::Status& s) {
    if (s.ok()) return base::newError("stream ended by the platform");
    return statusError(s.error_code(), s.error_message());
  }
};

class grpcStream : public Stream {
 public:
  explicit grpcStream(std::shared_ptr<grpcCall> call) : call_(std::move(call)) {}

  base::Error send(const StopProgress& m) override {
    if (call_->rw->Write(m)) return {};
    return call_->finish();
  }

  base::Error receive() override {
    {
      std::lock_guard<std::mutex> g(call_->mu);
      call_->receiving = true;
    }
    PrepareStop m;
    bool ok = call_->rw->Read(&m);
    {
      std::lock_guard<std::mutex> g(call_->mu);
      call_->receiving = false;
    }
    if (ok) return {};
    return call_->finish();
  }

  void closeSend() override {
    call_->rw->WritesDone();
    // Wait a little for the platform to end the call, so what was sent is
    // delivered before the connection closes.
    auto [c, cancel] = base::Context::withTimeout(base::Context::background(), kReleaseWait);
    uint64_t id = c.onCancel([call = call_] { call->ctx.TryCancel(); });
    (void)call_->finish();
    c.removeCallback(id);
    cancel();
  }

  void cancel() override { call_->ctx.TryCancel(); }

 private:
  std::shared_ptr<grpcCall> call_;
};

class grpcConn : public Conn {
 public:
  explicit grpcConn(std::shared_ptr<grpc::Channel> ch) : channel_(std::move(ch)) {}
  void setCall(std::shared_ptr<grpcCall> call) { call_ = std::move(call); }

  // A gRPC channel closes when its last call has ended and the last
  // reference is gone: end the call, then drop the channel.
  void close() override {
    std::lock_guard<std::mutex> g(mu_);
    if (call_) call_->ctx.TryCancel();
    call_.reset();
    channel_.reset();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<grpcCall> call_;
};

}  // namespace

base::Error statusError(int code, const std::string& message) {
  return base::withCause(fmt::format("rpc error: code = {} desc = {}", codeName(code), message), codeError(code));
}

bool inhibitUnsupported(const base::Error& err) {
  return base::is(err, codeError(grpc::StatusCode::PERMISSION_DENIED)) ||
         base::is(err, codeError(grpc::StatusCode::UNIMPLEMENTED));
}

Target dialTarget() {
  const char* gw = std::getenv("RODIZU_API_GATEWAY_ADDRESS");
  if (gw && *gw) return {gw, "insecure-custom-gateway"};
  return {"unix://" + envOr("RODIZU_APIS_SOCKET", "/rodizu/run/sys/qrv-apis.socket"), "mtls-runtime-socket"};
}

base::Result<std::shared_ptr<grpc::ChannelCredentials>> transportCredentials() {
  std::string certPath = envOr("RODIZU_APP_CERT", "/rodizu/run/certs/app.crt");
  std::string keyPath = envOr("RODIZU_APP_KEY", "/rodizu/run/certs/app.key");
  std::string caPath = envOr("RODIZU_BOX_CA", "/rodizu/run/certs/box.crt");
  auto cert = base::readFile(certPath);
  if (!cert) return base::fail(wrap(cert.error(), "load key pair"));
  auto key = base::readFile(keyPath);
  if (!key) return base::fail(wrap(key.error(), "load key pair"));
  if (base::Error e = checkKeyPair(*cert, *key, certPath, keyPath)) return base::fail(e);
  auto ca = base::readFile(caPath);
  if (!ca) return base::fail(ca.error());
  int count = 0;
  std::string roots = pemCertificates(*ca, count);
  if (count == 0) return base::fail(base::newError("failed to parse Quoravel CA certificate"));
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = roots;
  o.pem_private_key = *key;
  o.pem_cert_chain = *cert;
  return grpc::SslCredentials(o);
}

base::Result<ConnectionSettings> connectionSettings() {
  ConnectionSettings s;
  // Each attempt gets its own subchannels, so a new attempt really dials
  // anew instead of joining a shared one in back-off.
  s.args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  Target t = dialTarget();
  s.target = t.target;
  const char* gw = std::getenv("RODIZU_API_GATEWAY_ADDRESS");
  if (gw && *gw) {
    s.credentials = grpc::InsecureChannelCredentials();
    return s;
  }
  auto creds = transportCredentials();
  if (!creds) return base::fail(creds.error());
  s.credentials = *creds;
  // The platform's certificate name is checked against the target's
  // authority ("localhost" for a Unix socket) unless another is given.
  const char* name = std::getenv("RODIZU_BOX_SERVER_NAME");
  if (name && *name) s.args.SetSslTargetNameOverride(name);
  return s;
}

base::Result<Dialed> connect(const base::Context& ctx, base::Duration dialTimeout) {
  auto [dialCtx, dialCancel] = base::Context::withTimeout(ctx, dialTimeout);
  auto settings = connectionSettings();
  if (!settings) {
    dialCancel();
    return base::fail(settings.error());
  }
  std::shared_ptr<grpc::Channel> ch = grpc::CreateCustomChannel(settings->target, settings->credentials, settings->args);
  grpc_connectivity_state state = ch->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (dialCtx.done() || state == GRPC_CHANNEL_SHUTDOWN) {
      base::Error err = dialCtx.done() ? dialCtx.err() : base::newError("channel shut down");
      dialCancel();
      return base::fail(wrap(err, "dial " + settings->target));
    }
    auto until = std::chrono::system_clock::now() + kDialSlice;
    (void)ch->WaitForStateChange(state, until);
    state = ch->GetState(true);
  }
  dialCancel();

  auto conn = std::make_shared<grpcConn>(ch);
  auto call = std::make_shared<grpcCall>();
  call->stub = PackageManager::NewStub(ch);
  call->rw = call->stub->InhibitStop(&call->ctx);
  if (!call->rw) {
    conn->close();
    return base::fail(base::newError("open InhibitStop stream"));
  }
  // The stream lives until ctx ends (not just the dial scope).
  call->owner = ctx;
  call->cancelID = ctx.onCancel([weak = std::weak_ptr<grpcCall>(call)] {
    if (auto c = weak.lock()) c->ctx.TryCancel();
  });
  conn->setCall(call);
  return Dialed{conn, std::make_shared<grpcStream>(call)};
}

}  // namespace qrvstop
