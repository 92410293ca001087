// TLS: the client trusts the compiled-in public roots and nothing else.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "hub/fake_hub.h"
#include "hub/http_agent.h"
#include "hub/hub_client.h"
#include "hub/root_certificates.h"

namespace vesk::hub {
namespace {

namespace fs = std::filesystem;
using fakes::run_shell;

const HubRepo REPO{"Talvix/wordscore_encoder", "main"};

// Port 0 in the zeroed address asks the system for an unused port, and getsockname tells which one
// it chose. The socket is closed again so that the server can bind the same number.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Connects and hangs up without a TLS handshake, which is enough to tell whether something listens
// on the port.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// An "openssl s_server" on 127.0.0.1 serving `cert`/`key`, stopped by the destructor.
class TlsServer {
 public:
  // The port is chosen before the fork, so both processes know it. The parent returns once the
  // server accepts connections or ten seconds have passed; it reports no failure itself, which is
  // why the tests check accepts() first.
  TlsServer(const std::string& cert, const std::string& key) : port_(free_port()) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Detaches the server from the test's input and output, so that its messages do not mix with
      // the test report.
      std::freopen("/dev/null", "r", stdin);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      std::string accept = "127.0.0.1:" + std::to_string(port_);
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(), "-cert", cert.c_str(),
               "-key", key.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(port_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Waiting after the signal reaps the child, and the server is gone before a next one starts.
  ~TlsServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  int port_;
  pid_t pid_;
};

// Makes a new set of certificates for each test: one signed by itself, a local root, and two
// signed by that root, of which one names localhost and the other a different host.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so a machine without the tool
    // reports a skip and not a failure.
    if (run_shell("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
    dir = folder.path();
    // The host names go in through extension files, because "openssl x509 -req" does not take them
    // over from the request by default.
    std::ofstream(dir + "/san.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    std::ofstream(dir + "/other.cnf") << "subjectAltName=DNS:elsewhere.example\n";
    // With -nodes the private keys are stored without a passphrase, so the server can start with
    // nobody there to type one.
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    std::string quiet = " >/dev/null 2>&1";
    // The names in this certificate are right for localhost, so a refusal can come only from its
    // having no trusted issuer.
    ASSERT_EQ(run_shell("cd " + dir + " && openssl req -x509" + ec + "-keyout self.key -out self.pem -days 2" +
                        " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1" + quiet),
              0);
    ASSERT_EQ(run_shell("cd " + dir + " && openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2" +
                        " -subj '/CN=Local Test Root'" + quiet),
              0);
    ASSERT_EQ(
        run_shell("cd " + dir + " && openssl req" + ec + "-keyout server.key -out server.csr -subj /CN=localhost" +
                  quiet + " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial" +
                  " -out server.pem -days 2 -extfile san.cnf" + quiet),
        0);
    // Signs the same request a second time with other names. Both certificates therefore belong to
    // server.key, and they differ in the hosts they are valid for.
    ASSERT_EQ(run_shell("cd " + dir + " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial" +
                        " -out other.pem -days 2 -extfile other.cnf" + quiet),
              0);
  }

  std::string read(const std::string& name) {
    std::ifstream in(dir + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  Result<std::string, HubError> fetch_from(int port, std::string trusted_roots = "") {
    HttpAgentOptions transport;
    transport.trusted_roots = std::move(trusted_roots);
    return HubClient::create(dir + "/cache", false,
                             {.endpoint = "https://localhost:" + std::to_string(port), .offline = false, .token = {}},
                             std::move(transport))
        .fetch_file(REPO, "model.onnx");
  }

  fakes::TempFolder folder;
  // Filled in by SetUp, before any test or helper builds a path from it.
  std::string dir;
};

TEST_F(TlsTest, SelfSignedServerIsRefused) {
  TlsServer server(dir + "/self.pem", dir + "/self.key");
  // Rules out a server that never started; a refused connection would also fail as a network error
  // and hide what is being tested.
  ASSERT_TRUE(accepts(server.port()));
  auto result = fetch_from(server.port());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HubErrorKind::RequestFailed);
  EXPECT_TRUE(result.error().message.starts_with("request error: https://localhost:" + std::to_string(server.port()) +
                                                 "/Talvix/wordscore_encoder/resolve/main/model.onnx: Network Error: "))
      << result.error().message;
  // The message has to speak of the certificate, which sets this failure apart from other network
  // errors.
  EXPECT_NE(result.error().message.find("certificate"), std::string::npos) << result.error().message;
  // A failed request must not leave even an empty cache folder behind.
  EXPECT_FALSE(fs::exists(dir + "/cache"));
}

TEST_F(TlsTest, AuthoritiesOfTheMachineAreNotTrusted) {
  TlsServer server(dir + "/server.pem", dir + "/server.key");
  ASSERT_TRUE(accepts(server.port()));
  // The chain is sound for anyone who trusts the local root ...
  ASSERT_EQ(run_shell("openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) + " -CAfile " + dir +
                      "/ca.pem -verify_hostname localhost -verify_return_error </dev/null >/dev/null 2>&1"),
            0);
  // ... and the variables through which OpenSSL and libcurl look for extra roots name it.
  ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", (dir + "/ca.pem").c_str(), 1);
  // The variables are set just around this request and removed before the checks, so a failed
  // check cannot pass them on to later tests.
  auto result = fetch_from(server.port());
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ::unsetenv("CURL_CA_BUNDLE");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HubErrorKind::RequestFailed);
  EXPECT_NE(result.error().message.find(": Network Error: "), std::string::npos) << result.error().message;
  EXPECT_NE(result.error().message.find("certificate"), std::string::npos) << result.error().message;
}

// The positive control: with the local root as the trust set the handshake succeeds
// (the plain web server behind it then fails the Hub protocol), and the host name
// is still checked.
TEST_F(TlsTest, TrustedRootPassesAndTheHostNameIsChecked) {
  // The PEM text itself is handed to the client, not a path to the file.
  const std::string roots = read("ca.pem");
  {
    TlsServer server(dir + "/server.pem", dir + "/server.key");
    ASSERT_TRUE(accepts(server.port()));
    auto result = fetch_from(server.port(), roots);
    ASSERT_FALSE(result);
    // An HTTP header can be found missing only after the handshake has succeeded, so this message
    // proves that the root was accepted.
    EXPECT_EQ(result.error().message, "Header etag is missing");
  }
  {
    // The issuer is trusted here as well, so the host name is the one thing left to refuse.
    TlsServer server(dir + "/other.pem", dir + "/server.key");
    ASSERT_TRUE(accepts(server.port()));
    auto result = fetch_from(server.port(), roots);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HubErrorKind::RequestFailed);
    EXPECT_NE(result.error().message.find(": Network Error: "), std::string::npos) << result.error().message;
    // The message names the host that was asked for and that the certificate does not cover.
    EXPECT_NE(result.error().message.find("localhost"), std::string::npos) << result.error().message;
  }
}

// Compares the compiled-in roots with the set installed on the machine, first by number and then
// by the text of three samples. The count of PEM blocks is checked everywhere; the comparison is
// skipped where no such folder exists.
TEST(RootCertificates, AreTheMozillaSetAsPackaged) {
  const fs::path mozilla = "/usr/share/ca-certificates/mozilla";
  std::string pem(root_certificates_pem());
  std::size_t blocks = 0;
  // Counts the opening lines of the PEM blocks. Going on from pos + 1 is enough to get past the
  // one just found.
  for (std::size_t pos = pem.find("-----BEGIN CERTIFICATE-----"); pos != std::string::npos;
       pos = pem.find("-----BEGIN CERTIFICATE-----", pos + 1)) {
    ++blocks;
  }
  EXPECT_EQ(blocks, root_certificate_count());
  EXPECT_GT(root_certificate_count(), 100u);
  if (!fs::is_directory(mozilla)) GTEST_SKIP() << "no packaged root set on this machine to compare with";
  std::size_t files = 0;
  // Adds one for each .crt file; the comparison yields true or false, which count as 1 and 0.
  for (const auto& entry : fs::directory_iterator(mozilla)) files += entry.path().extension() == ".crt";
  EXPECT_EQ(root_certificate_count(), files);
  // Equal numbers could still hide different certificates, so a few are looked up by their full
  // text.
  for (const char* name : {"ISRG_Root_X1.crt", "DigiCert_Global_Root_CA.crt", "Amazon_Root_CA_1.crt"}) {
    std::ifstream in(mozilla / name);
    ASSERT_TRUE(in) << name;
    std::stringstream text;
    text << in.rdbuf();
    // Line ends at the close of the file are cut off, so the search does not depend on how the
    // blocks were joined together.
    std::string body = text.str();
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    EXPECT_NE(pem.find(body), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace vesk::hub
