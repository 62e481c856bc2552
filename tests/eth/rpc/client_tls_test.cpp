// wss:// against a local TLS peer with a certificate made for the test: the peer is verified
// against the trusted certificates and its name.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "eth/rpc/client.hpp"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace json = boost::json;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Drops the cancel function and keeps the context, so a call made with it ends at its deadline if
// the peer doesn't answer.
util::Context Timeout(std::chrono::milliseconds d) {
  return util::WithTimeout(util::Context::Background(), d).first;
}

// A self-signed P-256 certificate for the name "localhost" (PEM key and certificate).
std::pair<std::string, std::string> MakeCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Version numbers count from zero, so 2 means X.509 v3, the version that may carry the
  // extensions added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Validity runs from one minute ago to one hour ahead, so a small clock difference can't make
  // the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // The alternative name is what the client's host name check has to match; CA:TRUE lets the
  // certificate stand as its own trusted root.
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, "DNS:localhost"}, {NID_basic_constraints, "CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied out before BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  std::string keyPem =
      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  std::string certPem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return {keyPem, certPem};
}

// Serves TLS WebSocket connections one at a time and answers every request with 1.
class TlsPeer {
 public:
  // Port 0 lets the system pick a free port, which Port() reports. The thread starts last, once
  // the context holds the certificate and key that Serve needs for its first handshake.
  TlsPeer(const std::string& keyPem, const std::string& certPem)
      : ctx_(ssl::context::tls_server), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate_chain(asio::buffer(certPem));
    ctx_.use_private_key(asio::buffer(keyPem), ssl::context::pem);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting down the listening socket makes the blocked accept fail, which ends Serve and lets
  // join return. A client still connected would hold Serve in its read loop, so clients must be
  // gone first.
  ~TlsPeer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Serve() {
    for (;;) {
      tcp::socket sock(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec) return;
      websocket::stream<ssl::stream<tcp::socket>> ws(std::move(sock), ctx_);
      ws.next_layer().handshake(ssl::stream_base::server, ec);
      // A client that refuses the certificate leaves an error in ec; the request loop is then
      // skipped and the peer goes back to accept, ready for the next case.
      if (!ec) ws.accept(ec);
      while (!ec) {
        // read appends to its buffer, so a fresh one per message keeps an earlier request out of
        // the parse.
        beast::flat_buffer buf;
        ws.read(buf, ec);
        if (ec) break;
        auto req = json::parse(beast::buffers_to_string(buf.data())).as_object();
        ws.write(asio::buffer(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":1}})",
                                          req.at("id").to_number<uint64_t>())),
                 ec);
      }
    }
  }
  asio::io_context ioc_;
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(ClientTLS, VerifiesCertificateAndName) {
  auto [keyPem, certPem] = MakeCertificate();
  char path[] = "/tmp/coffer-rpc-ca-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, certPem.data(), certPem.size()), static_cast<ssize_t>(certPem.size()));
  close(fd);
  TlsPeer peer(keyPem, certPem);

  eth::rpc::Options trusting;
  trusting.caFile = path;
  struct Case {
    const char* name;
    std::string url;
    eth::rpc::Options opt;
    bool ok;
  };
  const Case cases[] = {
      {"trusted, right name", fmt::format("wss://localhost:{}", peer.Port()), trusting, true},
      {"untrusted certificate", fmt::format("wss://localhost:{}", peer.Port()), {}, false},
      {"trusted, wrong name", fmt::format("wss://127.0.0.1:{}", peer.Port()), trusting, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = eth::rpc::Client::Dial(Timeout(5s), tc.url, tc.opt);
    if (!tc.ok) {
      ASSERT_FALSE(c);
      EXPECT_TRUE(c.error().Is(eth::rpc::ErrDial)) << c.error().Text();
      continue;
    }
    ASSERT_TRUE(c) << c.error().Text();
    auto r = (*c)->Call(Timeout(5s), "eth_chainId", {});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, json::value(1));
  }
  std::remove(path);
}

}  // namespace
