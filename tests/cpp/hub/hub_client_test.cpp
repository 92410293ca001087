/*
 * Drives HubClient::fetch_file against the scripted local server and checks the requests sent, the
 * cache left on disk and the exact errors. A miss asks for the same path twice: first with a
 * one-byte Range, for commit, etag and size, then without it for the content; split() and
 * hub_file() tell the two apart by that header. A good download leaves a blob named by the etag, a
 * snapshot link to it under the commit, and a ref file holding the commit. As a hit sends nothing,
 * tests that fetch in rounds clear the cache between them.
 */
#include "hub/hub_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "hub/fake_hub.h"
#include "hub/http_agent.h"
#include "hub/model_cache.h"

namespace vesk::hub {
namespace {

namespace fs = std::filesystem;
using fakes::FakeHub;
using fakes::FakeResponse;
using fakes::ReceivedRequest;

const HubRepo REPO{"Talvix/wordscore_encoder", "main"};
const std::string CONTENT = "0123456789abcdefghij";  // 20 bytes
constexpr char COMMIT[] = "c0ffee";
constexpr char ETAG[] = "e7a9";

// The revision is inserted as given, so a caller passes it already escaped, as in refs%2Fpr%2F1.
std::string resolve_path(const std::string& file, const std::string& revision = "main") {
  return "/Talvix/wordscore_encoder/resolve/" + revision + "/" + file;
}

FakeResponse metadata(std::vector<std::pair<std::string, std::string>> headers, int status = 206) {
  FakeResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = "0";
  return r;
}

FakeResponse redirect(int status, const std::string& location,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  FakeResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.headers.push_back({"Location", location});
  return r;
}

// declared_length counts only for the Cut and Stall endings; with Complete the server announces
// the real size of the body.
FakeResponse body(const std::string& content, FakeResponse::Ending ending = FakeResponse::Ending::Complete,
                  std::size_t declared_length = 0) {
  FakeResponse r;
  r.body = content;
  r.ending = ending;
  r.declared_length = declared_length;
  return r;
}

FakeResponse status_only(int status) {
  FakeResponse r;
  r.status = status;
  return r;
}

// Metadata for ranged requests, `download` for the others.
fakes::Handler split(FakeResponse meta, FakeResponse download) {
  // Both answers are captured by value, because the route keeps the handler long after split() has
  // returned.
  return [meta, download](const ReceivedRequest& request) { return request.header("Range") ? meta : download; };
}

std::vector<std::string> files_under(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that does not exist counts as one without files, so checks for an empty result also
  // hold when the client never created it.
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(e.path().string());
  }
  return out;
}

HttpAgentOptions with_stall_timeout(std::chrono::milliseconds timeout) {
  HttpAgentOptions transport;
  transport.stall_timeout = timeout;
  return transport;
}

class HubClientTest : public ::testing::Test {
 protected:
  FakeHub hub;
  fakes::TempFolder folder;
  // Initialized from folder, and repo_dir from cache, so these members must keep their order of
  // declaration.
  std::string cache = folder.path() + "/cache";
  std::string repo_dir = cache + "/models--Talvix--wordscore_encoder";

  // Each call builds a new client, so a second fetch knows only what the first one left on disk.
  // The token stays unset here, which leaves the file from write_token as its source.
  HubClient client(bool progress = false, HttpAgentOptions transport = {}) {
    return HubClient::create(cache, progress, {.endpoint = hub.base(), .offline = false, .token = {}},
                             std::move(transport));
  }
  std::string url(const std::string& file, const std::string& revision = "main") {
    return hub.base() + resolve_path(file, revision);
  }
  void serve(const std::string& file, const std::string& content = CONTENT) {
    hub.route(resolve_path(file), fakes::hub_file(content, COMMIT, ETAG));
  }
  // The token file lies beside the cache folder, not in it, so tests can remove the cache and keep
  // the token.
  void write_token(const std::string& text) { std::ofstream(folder.path() + "/token", std::ios::binary) << text; }
  HubError fetch_error(const std::string& file) {
    auto result = client().fetch_file(REPO, file);
    // The streamed path is evaluated only when the expectation fails, which is when the result
    // holds one. An unexpected success then returns a default HubError, so the caller goes on to
    // its own checks without reading an error that is not there.
    EXPECT_FALSE(result) << "fetched " << *result;
    return result ? HubError{} : result.error();
  }
};

TEST_F(HubClientTest, MissDownloadsIntoTheCacheThenHitsWithoutRequests) {
  serve("model.onnx");
  auto path = client().fetch_file(REPO, "model.onnx");
  ASSERT_TRUE(path) << path.error().message;
  // The snapshot folder carries the commit from the metadata answer, not the revision "main" that
  // was asked for.
  EXPECT_EQ(*path, repo_dir + "/snapshots/c0ffee/model.onnx");
  EXPECT_EQ(fs::read_symlink(*path).string(), "../../blobs/e7a9");  // etag without its quotes
  EXPECT_EQ(fakes::file_text(*path), CONTENT);
  EXPECT_EQ(fakes::file_text(repo_dir + "/refs/main"), COMMIT);
  EXPECT_TRUE(fs::is_directory(cache + "/tmp"));
  EXPECT_TRUE(files_under(cache + "/tmp").empty());

  auto requests = hub.requests();
  ASSERT_EQ(requests.size(), 2u);
  const ReceivedRequest& meta = requests[0];
  const ReceivedRequest& download = requests[1];
  EXPECT_EQ(meta.method, "GET");
  EXPECT_EQ(meta.version, "HTTP/1.1");
  EXPECT_EQ(meta.target, resolve_path("model.onnx"));
  // One byte is enough: the total in the Content-Range of the answer, here "bytes 0-0/20", gives
  // the size of the whole file.
  EXPECT_EQ(meta.header("Range"), "bytes=0-0");
  EXPECT_EQ(download.header("Range"), std::nullopt);
  std::vector<std::string> names;
  for (const auto& [name, value] : meta.headers) names.push_back(name);
  // Names and order are compared as a whole, so a header that the transport library added on its
  // own would fail here.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept", "User-Agent", "Range"}));
  EXPECT_EQ(meta.header("Host"), "127.0.0.1:" + std::to_string(hub.port()));
  EXPECT_EQ(meta.header("Accept"), "*/*");
  EXPECT_EQ(meta.header("User-Agent"), "unkown/None; vesk-hub/0.1.0; node/unknown");
  EXPECT_EQ(download.header("Authorization"), std::nullopt);
  EXPECT_EQ(download.header("Accept-Encoding"), std::nullopt);

  hub.clear_requests();
  auto again = client().fetch_file(REPO, "model.onnx");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(HubClientTest, RefWithLineFeedMissesAndIsRewritten) {
  serve("model.onnx");
  ASSERT_TRUE(client().fetch_file(REPO, "model.onnx"));
  // The text of a ref is taken as it stands: "c0ffee" with a line feed names no snapshot, so the
  // next fetch is a miss.
  std::ofstream(repo_dir + "/refs/main", std::ios::trunc) << COMMIT << "\n";
  hub.clear_requests();
  ASSERT_TRUE(client().fetch_file(REPO, "model.onnx"));
  // Metadata and download. The rewritten ref has no line feed, which is why the third fetch finds
  // the snapshot without a request.
  EXPECT_EQ(hub.requests().size(), 2u);
  EXPECT_EQ(fakes::file_text(repo_dir + "/refs/main"), COMMIT);
  hub.clear_requests();
  ASSERT_TRUE(client().fetch_file(REPO, "model.onnx"));
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(HubClientTest, DeletedBlobIsDownloadedAgainUnderTheSameLink) {
  serve("model.onnx");
  auto path = client().fetch_file(REPO, "model.onnx");
  ASSERT_TRUE(path);
  // The snapshot link now leads nowhere. Such an entry has to count as a miss, and the new
  // download has to cope with a link that is already there.
  fs::remove(repo_dir + "/blobs/e7a9");
  hub.clear_requests();
  auto again = client().fetch_file(REPO, "model.onnx");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(hub.requests().size(), 2u);
  EXPECT_EQ(fakes::file_text(*again), CONTENT);
  EXPECT_EQ(fs::read_symlink(*again).string(), "../../blobs/e7a9");
}

TEST_F(HubClientTest, FilesInFoldersAndPullRequestRevisions) {
  HubRepo pr{"Talvix/wordscore_encoder", "refs/pr/1"};
  // In the URL the revision is one escaped segment, while below refs its slashes become folders,
  // giving refs/refs/pr/1.
  hub.route(resolve_path("onnx/model.onnx", "refs%2Fpr%2F1"), fakes::hub_file(CONTENT, COMMIT, ETAG));
  auto path = client().fetch_file(pr, "onnx/model.onnx");
  ASSERT_TRUE(path) << path.error().message;
  // One more step up than for a file at the top: the link lies in snapshots/c0ffee/onnx, three
  // levels below the repository folder.
  EXPECT_EQ(fs::read_symlink(*path).string(), "../../../blobs/e7a9");
  EXPECT_EQ(fakes::file_text(repo_dir + "/refs/refs/pr/1"), COMMIT);
  EXPECT_EQ(fakes::file_text(*path), CONTENT);
}

TEST_F(HubClientTest, MetadataHeaderRules) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<HubErrorKind> kind;  // nothing: success
    // The expected error message when kind is set, otherwise the name of the blob the link must
    // lead to.
    std::string message_or_blob;
  } cases[] = {
      {"no commit",
       {{"etag", "\"e\""}, {"Content-Range", "bytes 0-0/20"}},
       HubErrorKind::HeaderMissing,
       "Header x-repo-commit is missing"},
      {"no etag",
       {{"x-repo-commit", "c"}, {"Content-Range", "bytes 0-0/20"}},
       HubErrorKind::HeaderMissing,
       "Header etag is missing"},
      {"no range",
       {{"x-repo-commit", "c"}, {"etag", "e"}},
       HubErrorKind::HeaderMissing,
       "Header Content-Range is missing"},
      {"star size",
       {{"x-repo-commit", "c"}, {"etag", "e"}, {"Content-Range", "bytes 0-0/*"}},
       HubErrorKind::SizeUnparsable,
       "Cannot parse int"},
      {"empty size",
       {{"x-repo-commit", "c"}, {"etag", "e"}, {"Content-Range", "bytes 0-0/"}},
       HubErrorKind::SizeUnparsable,
       "Cannot parse int"},
      {"non-ASCII etag counts as absent",
       {{"x-repo-commit", "c"}, {"etag", "caf\xc3\xa9"}, {"Content-Range", "20"}},
       HubErrorKind::HeaderMissing,
       "Header etag is missing"},
      {"bare size", {{"x-repo-commit", "c"}, {"etag", "\"e1\""}, {"Content-Range", "20"}}, std::nullopt, "e1"},
      {"linked etag wins",
       {{"X-Repo-Commit", "c"}, {"ETag", "\"e1\""}, {"X-Linked-Etag", "\"sha\""}, {"Content-Range", "bytes 0-0/20"}},
       std::nullopt,
       "sha"},
      {"first occurrence counts",
       {{"x-repo-commit", "c"}, {"etag", "first"}, {"etag", "second"}, {"Content-Range", "bytes 0-0/20"}},
       std::nullopt,
       "first"},
  };
  for (const Case& c : cases) {
    hub.route(resolve_path("f.bin"), split(metadata(c.headers), body(CONTENT)));
    auto result = client().fetch_file(REPO, "f.bin");
    if (c.kind) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().kind, *c.kind) << c.what;
      EXPECT_EQ(result.error().message, c.message_or_blob) << c.what;
    } else {
      ASSERT_TRUE(result) << c.what << ": " << result.error().message;
      EXPECT_EQ(fs::read_symlink(*result).string(), "../../blobs/" + c.message_or_blob) << c.what;
      // A success leaves a ref and a snapshot of f.bin, which would answer the next case from the
      // cache without asking the server.
      fs::remove_all(cache);
    }
  }
}

// The commit and the etag become parts of paths in the cache, so absolute values, dot segments and
// empty segments are refused. The error names the header that supplied the value: with
// x-linked-etag in use, that one and not etag.
TEST_F(HubClientTest, UnsafeCommitOrEtagIsRejectedBeforeAnythingIsWritten) {
  struct Case {
    std::string commit, etag_header, etag, rejected;
  } cases[] = {
      {"/abs", "etag", "e", "x-repo-commit"},
      {"a/../b", "etag", "e", "x-repo-commit"},
      {"..", "etag", "e", "x-repo-commit"},
      {"", "etag", "e", "x-repo-commit"},
      {"c", "etag", "\"..\"", "etag"},
      {"c", "etag", "/etc/passwd", "etag"},
      {"c", "etag", "\"\"", "etag"},
      {"c", "x-linked-etag", "x/./y", "x-linked-etag"},
      {"c", "etag", "e/", "etag"},  // empty segments would make stray blobs/ folders
      {"c", "etag", "a//b", "etag"},
      {"c/", "etag", "e", "x-repo-commit"},
  };
  for (const Case& c : cases) {
    hub.route(resolve_path("f.bin"),
              split(metadata({{"x-repo-commit", c.commit}, {c.etag_header, c.etag}, {"Content-Range", "20"}}),
                    body(CONTENT)));
    hub.clear_requests();
    HubError error = fetch_error("f.bin");
    EXPECT_EQ(error.kind, HubErrorKind::HeaderInvalid) << c.commit << " " << c.etag;
    EXPECT_EQ(error.message, "Header " + c.rejected + " is invalid");
    // Not even the cache folder exists, and the single request below was the one for the metadata:
    // the check comes before the download and before the first write.
    EXPECT_FALSE(fs::exists(cache)) << c.commit << " " << c.etag;
    EXPECT_EQ(hub.requests().size(), 1u);
  }
}

TEST_F(HubClientTest, MetadataRedirectTakesSizeFromTheTarget) {
  write_token("secret\n");
  // The name localhost reaches the same server, but to the client it is another host and so
  // another origin.
  std::string cdn = hub.base("localhost") + "/cdn/f.bin";
  hub.route(resolve_path("f.bin"),
            split(redirect(302, cdn, {{"x-repo-commit", COMMIT}, {"etag", "\"from-302\""}}), redirect(302, cdn)));
  // The commit and etag of the target are decoys. The redirect answer has supplied both already,
  // and only the size is taken from here.
  hub.route("/cdn/f.bin",
            split(metadata({{"x-repo-commit", "other"}, {"etag", "other"}, {"Content-Range", "bytes 0-0/20"}}),
                  body(CONTENT)));
  auto path = client().fetch_file(REPO, "f.bin");
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, repo_dir + "/snapshots/c0ffee/f.bin");
  EXPECT_EQ(fs::read_symlink(*path).string(), "../../blobs/from-302");
  EXPECT_EQ(fakes::file_text(*path), CONTENT);

  auto requests = hub.requests();
  ASSERT_EQ(requests.size(), 4u);
  // metadata to the endpoint, metadata to the other host, download, its redirect
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret");
  EXPECT_EQ(requests[1].header("Host"), "localhost:" + std::to_string(hub.port()));
  EXPECT_EQ(requests[1].header("Range"), "bytes=0-0");
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer secret");
  EXPECT_EQ(requests[3].target, "/cdn/f.bin");
  EXPECT_EQ(requests[3].header("Authorization"), std::nullopt);
}

TEST_F(HubClientTest, AuthorizationFollowsAMetadataRedirectOnlyToTheSameOrigin) {
  write_token("secret");
  std::string same = hub.base() + "/same/f.bin";
  // The metadata redirect carries an absolute location and the download redirect a relative one,
  // so both forms are followed in one fetch.
  hub.route(resolve_path("f.bin"),
            split(redirect(307, same, {{"x-repo-commit", COMMIT}, {"etag", "e"}}), redirect(307, "/same/f.bin")));
  hub.route("/same/f.bin", split(metadata({{"Content-Range", "20"}}), body(CONTENT)));
  ASSERT_TRUE(client().fetch_file(REPO, "f.bin"));
  auto requests = hub.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer secret");  // same scheme, host and port
  EXPECT_EQ(requests[3].target, "/same/f.bin");
  EXPECT_EQ(requests[3].header("Authorization"), std::nullopt);  // dropped on every followed redirect
}

TEST_F(HubClientTest, RelativeMetadataRedirectIsResolvedAgainstTheRequest) {
  write_token("secret");
  struct Case {
    std::string location;
    // A path from the root replaces the whole path, "ok/f.bin" replaces just the last segment of
    // the requested one, and a location starting with two slashes keeps only the scheme.
    std::string target;  // what the second metadata request asks for
  } cases[] = {{"/ok/f.bin", "/ok/f.bin"},
               {"ok/f.bin", "/Talvix/wordscore_encoder/resolve/main/ok/f.bin"},
               {"//127.0.0.1:" + std::to_string(hub.port()) + "/ok/f.bin", "/ok/f.bin"}};
  for (const Case& c : cases) {
    fs::remove_all(cache);
    hub.clear_requests();
    hub.route(resolve_path("f.bin"),
              split(redirect(302, c.location, {{"x-repo-commit", COMMIT}, {"etag", ETAG}}), redirect(302, c.location)));
    hub.route(c.target, split(metadata({{"Content-Range", "bytes 0-0/20"}}), body(CONTENT)));
    auto path = client().fetch_file(REPO, "f.bin");
    ASSERT_TRUE(path) << c.location << ": " << path.error().message;
    EXPECT_EQ(fakes::file_text(*path), CONTENT);
    auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].target, c.target);
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer secret");  // the same origin
  }
  // The bracket of the IPv6 address is never closed, so the location cannot be parsed. The message
  // names the URL that answered with it.
  hub.route(resolve_path("bad.bin"), redirect(302, "http://[::1", {{"x-repo-commit", COMMIT}, {"etag", ETAG}}));
  EXPECT_EQ(fetch_error("bad.bin").message,
            "request error: " + url("bad.bin") + ": Bad URL: Bad redirection: http://[::1");
}

TEST_F(HubClientTest, TokenFileRules) {
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> authorization;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {" \n\t", std::nullopt},
      {"tok\n", "Bearer tok"},
      {"to\nken", std::nullopt},  // would split the header line
  };
  for (const Case& c : cases) {
    fs::remove(folder.path() + "/token");
    if (c.file) write_token(*c.file);
    // Without this the second case would be a hit, with no request on which to look for the
    // header.
    fs::remove_all(cache);
    serve("f.bin");
    hub.clear_requests();
    ASSERT_TRUE(client().fetch_file(REPO, "f.bin"));
    auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Metadata and download must agree: both carry the token or neither does.
    for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), c.authorization);
  }
  // A FIFO in its place is no token, at once (opening it used to block).
  fs::remove(folder.path() + "/token");
  ASSERT_EQ(::mkfifo((folder.path() + "/token").c_str(), 0600), 0);
  fs::remove_all(cache);
  hub.clear_requests();
  ASSERT_TRUE(client().fetch_file(REPO, "f.bin"));
  for (const auto& r : hub.requests()) EXPECT_EQ(r.header("Authorization"), std::nullopt);
}

TEST_F(HubClientTest, DownloadRedirectChains) {
  const int statuses[] = {301, 302, 303, 307, 308};
  // The first answer is a redirect as well. With 4, the redirects come from the resolve path and
  // hops 1 to 3, and hop 4 has the body. With 5, hop 4 sends the fifth redirect, which is refused,
  // so the error names hop 4.
  for (int followed : {4, 5}) {
    fs::remove_all(cache);
    // resolve -> /hop1 -> ... -> /hop<followed> -> body; hop k answers with statuses[k].
    hub.route(resolve_path("f.bin"),
              split(metadata({{"x-repo-commit", COMMIT}, {"etag", ETAG}, {"Content-Range", "20"}}),
                    redirect(statuses[0], hub.base() + "/hop1")));
    for (int k = 1; k < followed; ++k) {
      std::string next =
          k % 2 ? "/hop" + std::to_string(k + 1) : hub.base("localhost") + "/hop" + std::to_string(k + 1);
      hub.route("/hop" + std::to_string(k), redirect(statuses[k], next));
    }
    hub.route("/hop" + std::to_string(followed), body(CONTENT));
    auto result = client().fetch_file(REPO, "f.bin");
    if (followed == 4) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(fakes::file_text(*result), CONTENT);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, HubErrorKind::RequestFailed);
      EXPECT_EQ(result.error().message,
                "request error: " + hub.base("localhost") + "/hop4: Too Many Redirects: reached max redirects (5)");
      EXPECT_FALSE(fs::exists(repo_dir + "/snapshots"));
    }
  }
}

TEST_F(HubClientTest, ErrorStatusesNameTheUrl) {
  hub.route(resolve_path("missing.bin"), status_only(404));
  HubError missing = fetch_error("missing.bin");
  EXPECT_EQ(missing.kind, HubErrorKind::RequestFailed);
  EXPECT_EQ(missing.message, "request error: " + url("missing.bin") + ": status code 404");

  // The metadata succeeds and only the download is denied, after a redirect. The message then
  // names both the URL that refused and the one first asked for.
  hub.route(
      resolve_path("private.bin"),
      split(metadata({{"x-repo-commit", COMMIT}, {"etag", ETAG}, {"Content-Range", "20"}}), redirect(302, "/denied")));
  hub.route("/denied", status_only(401));
  HubError denied = fetch_error("private.bin");
  EXPECT_EQ(denied.kind, HubErrorKind::RequestFailed);
  EXPECT_EQ(denied.message,
            "request error: " + hub.base() + "/denied: status code 401 (redirected from " + url("private.bin") + ")");
  EXPECT_FALSE(fs::exists(repo_dir + "/snapshots"));
  EXPECT_EQ(files_under(cache + "/tmp").size(), 1u);  // the empty temp file of the failed download
}

TEST_F(HubClientTest, TransportFailures) {
  FakeResponse garbage;
  garbage.raw = "SPDY/9 what\r\n\r\n";
  hub.route(resolve_path("garbage.bin"), garbage);
  FakeResponse bad_header;
  bad_header.raw =
      "HTTP/1.1 206 Partial Content\r\nx-repo-commit: c\r\nthis line has no colon\r\nContent-Length: 0\r\n\r\n";
  hub.route(resolve_path("badheader.bin"), bad_header);
  // A redirect status without a Location header; commit and etag are present, so that is the one
  // thing missing.
  hub.route(resolve_path("noloc.bin"), metadata({{"x-repo-commit", "c"}, {"etag", "e"}}, 302));
  hub.route(
      resolve_path("badloc.bin"),
      split(metadata({{"x-repo-commit", "c"}, {"etag", "e"}, {"Content-Range", "20"}}), redirect(302, "http://[::1")));
  int closed_port;
  {
    // Started and destroyed at once, to get the number of a port on which this server no longer
    // listens.
    FakeHub gone;
    closed_port = gone.port();
  }
  struct Case {
    std::string endpoint, file, message_prefix;
  } cases[] = {
      {hub.base(), "garbage.bin", "request error: " + url("garbage.bin") + ": Bad Status: "},
      {hub.base(), "badheader.bin", "request error: " + url("badheader.bin") + ": Bad Header: "},
      {hub.base(), "noloc.bin", "Header Location is missing"},
      {hub.base(), "badloc.bin", "request error: " + url("badloc.bin") + ": Bad URL: Bad redirection: http://[::1"},
      {"http://127.0.0.1:" + std::to_string(closed_port), "f.bin",
       "request error: http://127.0.0.1:" + std::to_string(closed_port) + resolve_path("f.bin") +
           ": Connection Failed: "},
      {"ftp://127.0.0.1:1", "f.bin", "request error: ftp://127.0.0.1:1" + resolve_path("f.bin") + ": Unknown Scheme"},
      {"http://127.0.0.1:99999", "f.bin", "request error: Bad URL: failed to parse URL: "},
  };
  for (const Case& c : cases) {
    auto result = HubClient::create(cache, false, {.endpoint = c.endpoint, .offline = false, .token = {}})
                      .fetch_file(REPO, c.file);
    ASSERT_FALSE(result) << c.file;
    // Only the beginning is compared, because the rest of some messages is the transport's own
    // wording.
    EXPECT_TRUE(result.error().message.starts_with(c.message_prefix)) << result.error().message;
  }
}

TEST_F(HubClientTest, ProxyVariablesAreIgnored) {
  serve("f.bin");
  int closed_port;
  {
    FakeHub gone;
    closed_port = gone.port();
  }
  std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port);
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // A client that obeyed any of these would connect to the closed port and fail.
  for (const char* name : names) ::setenv(name, proxy.c_str(), 1);
  auto path = client().fetch_file(REPO, "f.bin");
  // Done before the assertion, which returns from the test when it fails and would leave the
  // variables set for later tests.
  for (const char* name : names) ::unsetenv(name);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(hub.requests().size(), 2u);
}

TEST_F(HubClientTest, BodyOfTheWrongSizeNeverReachesTheCache) {
  // The metadata announces 20 bytes, and the download has to match that even when its own framing
  // is in order: 15 bytes under a Content-Length of 15 are a complete HTTP answer and still
  // refused.
  struct Case {
    FakeResponse download;
    std::string message_suffix;
  } cases[] = {
      {body(CONTENT.substr(0, 15)), ": Network Error: received 15 bytes, expected 20 bytes"},
      {body(CONTENT + "extra"), ": Network Error: received at least 25 bytes, expected 20 bytes"},
      {body(CONTENT.substr(0, 7), FakeResponse::Ending::Close), ": Network Error: received 7 bytes, expected 20 bytes"},
      {body(CONTENT.substr(0, 7), FakeResponse::Ending::Cut, 20), ""}  // libcurl's own text,
  };
  for (const Case& c : cases) {
    fs::remove_all(cache);
    hub.route(
        resolve_path("f.bin"),
        split(metadata({{"x-repo-commit", COMMIT}, {"etag", ETAG}, {"Content-Range", "bytes 0-0/20"}}), c.download));
    HubError error = fetch_error("f.bin");
    EXPECT_EQ(error.kind, HubErrorKind::RequestFailed);
    EXPECT_TRUE(error.message.starts_with("request error: " + url("f.bin") + ": Network Error: ")) << error.message;
    EXPECT_TRUE(error.message.ends_with(c.message_suffix)) << error.message;
    EXPECT_TRUE(files_under(repo_dir + "/blobs").empty());
    EXPECT_FALSE(fs::exists(repo_dir + "/snapshots"));
    // Without a ref, a snapshot or a blob, a later call finds no trace of the bad download; just
    // the temporary file remains.
    EXPECT_FALSE(fs::exists(repo_dir + "/refs"));
    EXPECT_EQ(files_under(cache + "/tmp").size(), 1u);
  }
  // The next call downloads afresh and succeeds.
  serve("f.bin");
  auto path = client().fetch_file(REPO, "f.bin");
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(fakes::file_text(*path), CONTENT);
}

TEST_F(HubClientTest, StalledServerFailsInsteadOfHanging) {
  // Announces 20 bytes, sends 5 and then keeps the connection open in silence, so only a timeout
  // can end the transfer.
  FakeResponse stall = body(CONTENT.substr(0, 5), FakeResponse::Ending::Stall, 20);
  hub.route(resolve_path("f.bin"),
            split(metadata({{"x-repo-commit", COMMIT}, {"etag", ETAG}, {"Content-Range", "20"}}), stall));
  HubClient stalled = client(false, with_stall_timeout(std::chrono::milliseconds(300)));
  auto result = stalled.fetch_file(REPO, "f.bin");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HubErrorKind::RequestFailed);
  EXPECT_EQ(result.error().message, "request error: " + url("f.bin") + ": Network Error: no data received for 300 ms");
  EXPECT_FALSE(fs::exists(repo_dir + "/snapshots"));
  EXPECT_EQ(files_under(cache + "/tmp").size(), 1u);
}

TEST_F(HubClientTest, TricklingServerIsEndedOnceItStaysBelowTheFloor) {
  // One byte every 40 ms: the transfer never goes quiet, but stays far below 1 KiB/s.
  FakeResponse trickle = body(std::string(40, 'x'), FakeResponse::Ending::Trickle);
  trickle.trickle_interval = std::chrono::milliseconds(40);
  hub.route(resolve_path("f.bin"),
            split(metadata({{"x-repo-commit", COMMIT}, {"etag", ETAG}, {"Content-Range", "40"}}), trickle));
  auto started = std::chrono::steady_clock::now();
  auto result = client(false, with_stall_timeout(std::chrono::milliseconds(300))).fetch_file(REPO, "f.bin");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HubErrorKind::RequestFailed);
  EXPECT_EQ(result.error().message,
            "request error: " + url("f.bin") + ": Network Error: slower than 1024 bytes/s for 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));  // the body takes 1.6 s
  EXPECT_FALSE(fs::exists(repo_dir + "/snapshots"));

  // Above the floor, the same trickle completes.
  HttpAgentOptions patient = with_stall_timeout(std::chrono::milliseconds(300));
  // One byte every 40 ms is 25 bytes a second: below the 1024 in the message above, above the 10
  // set here. The gaps are also far shorter than the stall timeout of 300 ms, so neither limit
  // ends this transfer.
  patient.low_speed_floor = 10;
  auto slow = client(false, patient).fetch_file(REPO, "f.bin");
  ASSERT_TRUE(slow) << slow.error().message;
  EXPECT_EQ(fakes::file_text(*slow), std::string(40, 'x'));
}

// The stall timeout is measured on the client's clock: one that runs ten seconds per
// reading ends the default minute long before a minute has passed.
TEST_F(HubClientTest, StallTimeoutRunsOnTheInjectedClock) {
  FakeResponse stall = body(CONTENT.substr(0, 5), FakeResponse::Ending::Stall, 20);
  hub.route(resolve_path("f.bin"),
            split(metadata({{"x-repo-commit", COMMIT}, {"etag", ETAG}, {"Content-Range", "20"}}), stall));
  // Shared ownership lets the clock function, which is copied into the client, and the test use
  // the same counter.
  auto readings = std::make_shared<std::atomic<int>>(0);
  HttpAgentOptions transport;
  // The readings are 0 s, 10 s, 20 s and so on, however little real time passes between them.
  transport.clock = [readings] { return SteadyTime() + std::chrono::seconds(10) * readings->fetch_add(1); };
  // Without a floor: on a loaded machine the five bytes may arrive a few clock readings after the
  // headers, and the floor's check (rightly) ends the transfer first.
  transport.low_speed_floor = 0;
  auto result = client(false, transport).fetch_file(REPO, "f.bin");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "request error: " + url("f.bin") + ": Network Error: no data received for 60 s");
  // A span of 60 s needs the reading of 0 s and six more steps of 10 s, so at least seven
  // readings.
  EXPECT_GT(readings->load(), 6);
}

TEST_F(HubClientTest, TwoProcessesFetchingAtOnceLeaveAValidCache) {
  // Neither body is sent before both processes have asked for it.
  FakeResponse slow = body(CONTENT);
  // The response is copied for each request, but the copies share this one Gathering, so the two
  // connections meet in it.
  slow.gather_before_body = std::make_shared<fakes::Gathering>(2);
  hub.route(resolve_path("model.onnx"),
            split(metadata({{"x-repo-commit", COMMIT}, {"etag", ETAG}, {"Content-Range", "20"}}), slow));
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    // The server's threads stay in the parent, as fork copies only the calling thread. The
    // children reach the server over the network like any other client.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so no destructor runs in it: it must not join server threads
    // it does not have, nor remove the folder that its parent and sibling still use. Exit status 0
    // means fetched, 2 a file system error and 1 any other error.
    if (pid == 0) {
      auto result = client().fetch_file(REPO, "model.onnx");
      ::_exit(result ? 0 : result.error().kind == HubErrorKind::FileSystem ? 2 : 1);
    }
    children.push_back(pid);
  }
  int succeeded = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1);  // a link race may lose with a FileSystem error, nothing else
    succeeded += WEXITSTATUS(status) == 0;
  }
  EXPECT_GE(succeeded, 1);
  // Shows that the two downloads really overlapped and were not released by the timeout of the
  // gathering.
  EXPECT_TRUE(slow.gather_before_body->complete());
  EXPECT_EQ(hub.requests().size(), 4u);  // each process downloaded on its own
  hub.clear_requests();
  auto path = client().fetch_file(REPO, "model.onnx");
  ASSERT_TRUE(path);
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_EQ(fakes::file_text(*path), CONTENT);
  // Both downloads carried the same etag, so they end in one blob and not in two.
  EXPECT_EQ(files_under(repo_dir + "/blobs").size(), 1u);
  EXPECT_TRUE(files_under(cache + "/tmp").empty());
}

TEST_F(HubClientTest, ProgressOffTerminalWritesNothing) {
  serve("model.onnx");
  std::string log = folder.path() + "/stderr.txt";
  // Keeps the real standard error under a second descriptor while a regular file, which is no
  // terminal, takes its place. It is put back before the assertions, so that their messages are
  // visible.
  int saved = ::dup(STDERR_FILENO);
  int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  auto path = client(true).fetch_file(REPO, "model.onnx");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::file_size(log), 0u);
}

TEST_F(HubClientTest, CallerFileNamesAndRevisionsStayInsideTheCache) {
  struct Case {
    std::string revision, file, message;
  } cases[] = {
      {"main", "../../../outside.txt", "Invalid file name: ../../../outside.txt"},
      {"main", "/etc/passwd", "Invalid file name: /etc/passwd"},
      {"main", "onnx/../../x", "Invalid file name: onnx/../../x"},
      {"main", "a//b", "Invalid file name: a//b"},
      {"main", "dir/", "Invalid file name: dir/"},
      {"main", "", "Invalid file name: "},
      {"main", std::string("model.onnx\0/../x", 17), "Invalid file name: " + std::string("model.onnx\0/../x", 17)},
      {"../../../elsewhere", "model.onnx", "Invalid revision: ../../../elsewhere"},
      {"refs/pr/", "model.onnx", "Invalid revision: refs/pr/"},
  };
  // This route would serve the file if it were asked for, so the empty request list shows that the
  // name was refused before sending.
  hub.route(resolve_path("../../../outside.txt"), fakes::hub_file(CONTENT, COMMIT, ETAG));
  for (const Case& c : cases) {
    auto result = client().fetch_file({REPO.repo_id, c.revision}, c.file);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().kind, HubErrorKind::InvalidName);
    EXPECT_EQ(result.error().message, c.message);
  }
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_FALSE(fs::exists(folder.path() + "/outside.txt"));
}

TEST_F(HubClientTest, MetadataBodyIsNeverRead) {
  // A body that never comes, or one cut short: the metadata is all in the headers.
  FakeResponse endless = metadata({{"x-repo-commit", COMMIT}, {"etag", ETAG}, {"Content-Range", "bytes 0-0/20"}});
  // The server announces one byte and never sends it, so a client that waited for the metadata
  // body would run into the stall timeout.
  endless.ending = FakeResponse::Ending::Stall;
  endless.declared_length = 1;
  endless.body = "";
  FakeResponse cut = metadata({{"x-repo-commit", COMMIT}, {"etag", ETAG}, {"Content-Range", "bytes 0-0/20"}});
  cut.ending = FakeResponse::Ending::Cut;
  cut.declared_length = 1000;
  // Long enough for a loaded machine, yet short enough to turn a wait for the body into an error
  // instead of a long pause. The other case breaks off after 1 of 1000 announced bytes.
  HubClient patient = client(false, with_stall_timeout(std::chrono::milliseconds(2000)));
  for (const FakeResponse& meta : {endless, cut}) {
    fs::remove_all(cache);
    hub.route(resolve_path("f.bin"), split(meta, body(CONTENT)));
    auto path = patient.fetch_file(REPO, "f.bin");
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(fakes::file_text(*path), CONTENT);
  }
}

TEST_F(HubClientTest, BrokenHeaderSectionsAreRefused) {
  const std::string status = "HTTP/1.1 206 Partial Content\r\n";
  // Enough for a valid metadata answer about an empty file, so each refusal below is due to the
  // form of the header section and not to a missing field.
  const std::string fields = "x-repo-commit: c0ffee\r\netag: e7a9\r\nContent-Range: bytes 0-0/0\r\n";
  // A mebibyte of well-formed short lines without a closing blank line: no single line is too
  // long, so only a limit on the whole section stops it.
  std::string endless_lines;
  while (endless_lines.size() < 1024 * 1024) endless_lines += "x-filler: " + std::string(100, 'f') + "\r\n";
  struct Case {
    const char* what;
    std::string raw;
    std::string message_suffix;
  } cases[] = {
      {"no blank line", status + fields, ": Bad Header: the header section did not end"},
      {"2 MiB line", status + fields + "x-big: " + std::string(2 << 20, 'a') + "\r\n\r\n",
       ": Bad Header: header section longer than 65536 bytes"},
      {"endless lines", status + fields + endless_lines, ": Bad Header: header section longer than 65536 bytes"},
      {"70 KiB line", status + fields + "x-big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       ": Bad Header: header section longer than 65536 bytes"},
      {"two lengths", status + fields + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n0",
       ": Bad Header: conflicting Content-Length values"},
      {"a length list", status + fields + "Content-Length: 1, 2\r\n\r\n0",
       ": Bad Header: conflicting Content-Length values"},
  };
  for (const Case& c : cases) {
    fs::remove_all(cache);
    FakeResponse raw;
    raw.raw = c.raw;
    // Not wrapped in split(), so the broken answer already meets the metadata request and no
    // download follows.
    hub.route(resolve_path("f.bin"), raw);
    HubError error = fetch_error("f.bin");
    EXPECT_EQ(error.kind, HubErrorKind::RequestFailed) << c.what;
    EXPECT_EQ(error.message, "request error: " + url("f.bin") + c.message_suffix) << c.what;
    EXPECT_FALSE(fs::exists(repo_dir + "/snapshots")) << c.what;
  }
}

TEST_F(HubClientTest, DownloadWithConflictingLengthsIsRefused) {
  FakeResponse conflicting;
  // The body has 25 bytes, matching the second length, while the first matches the metadata. The
  // conflict itself is reported, not a wrong size.
  conflicting.raw = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\nContent-Length: 25\r\n\r\n" + CONTENT + "extra";
  hub.route(
      resolve_path("f.bin"),
      split(metadata({{"x-repo-commit", COMMIT}, {"etag", ETAG}, {"Content-Range", "bytes 0-0/20"}}), conflicting));
  HubError error = fetch_error("f.bin");
  EXPECT_EQ(error.kind, HubErrorKind::RequestFailed);
  EXPECT_EQ(error.message, "request error: " + url("f.bin") + ": Bad Header: conflicting Content-Length values");
  EXPECT_TRUE(files_under(repo_dir + "/blobs").empty());

  // The same value twice is one length.
  FakeResponse repeated;
  // Three mentions across two lines, in different case and with spaces around the comma, all
  // saying 20.
  repeated.raw = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\ncontent-length: 20 , 20\r\n\r\n" + CONTENT;
  hub.route(resolve_path("f.bin"),
            split(metadata({{"x-repo-commit", COMMIT}, {"etag", ETAG}, {"Content-Range", "bytes 0-0/20"}}), repeated));
  auto path = client().fetch_file(REPO, "f.bin");
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(fakes::file_text(*path), CONTENT);
}

TEST_F(HubClientTest, TempFileIsPrivateWhileWrittenAndGetsTheCacheModeAfter) {
  // The mask takes write permission from the group and all permissions from others; the end of the
  // test depends on it.
  const mode_t saved = ::umask(027);
  std::vector<mode_t> modes_during_download;
  std::mutex seen;
  // The handler runs on a server thread, at the moment the client is waiting for its download,
  // when the temporary file must already exist. The mutex guards the list, which belongs to the
  // test's thread.
  hub.route(resolve_path("f.bin"), [&](const ReceivedRequest& request) {
    if (!request.header("Range")) {
      std::lock_guard lock(seen);
      for (const std::string& temp : files_under(cache + "/tmp")) {
        struct stat info;
        if (::stat(temp.c_str(), &info) == 0) modes_during_download.push_back(info.st_mode & 0777);
      }
    }
    return fakes::hub_file(CONTENT, COMMIT, ETAG)(request);
  });
  auto path = client().fetch_file(REPO, "f.bin");
  ::umask(saved);
  ASSERT_TRUE(path) << path.error().message;
  // One entry: a single temporary file seen during a single download request, readable and
  // writable by its owner alone despite the wider mask.
  EXPECT_EQ(modes_during_download, std::vector<mode_t>{0600});
  struct stat info;
  ASSERT_EQ(::stat(path->c_str(), &info), 0);
  // The usual 0666 for new files less the mask 027 gives 0640.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(HubClientTest, WriteFailureNamesTheTemporaryFile) {
  // A file size limit makes the body's write fail the way a full disk does.
  hub.route(resolve_path("f.bin"), fakes::hub_file(CONTENT, COMMIT, ETAG));
  // Carries the error text from the child to the parent. The limit has to be set in a child
  // because it covers the whole process and, lowered as a hard limit, could not be raised again
  // without privileges.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // With SIGXFSZ ignored, a write beyond the limit returns an error; by default the signal would
  // end the child. The limit of 5 bytes is below the 20 of the content, and it does not apply to
  // the pipe.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{5, 5};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto result = client().fetch_file(REPO, "f.bin");
    std::string message = result ? "fetched" : result.error().message;
    (void)!::write(pipe_fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string message;
  char block[512];
  // Ends when the child exits, since the parent has closed its own write end; with that end open,
  // read would wait forever.
  for (ssize_t n; (n = ::read(pipe_fds[0], block, sizeof block)) > 0;)
    message.append(block, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  auto temps = files_under(cache + "/tmp");
  ASSERT_EQ(temps.size(), 1u) << message;  // the partial file stays for a later clean-up
  EXPECT_EQ(message, "I/O error File too large (os error 27): " + temps[0]);
}

TEST_F(HubClientTest, OfflineServesTheCacheAndSendsNothing) {
  serve("model.onnx");
  ASSERT_TRUE(client().fetch_file(REPO, "model.onnx"));
  hub.clear_requests();
  HubSettings offline;
  offline.endpoint = hub.base();
  offline.offline = true;
  HubClient client = HubClient::create(cache, false, offline);
  auto cached = client.fetch_file(REPO, "model.onnx");
  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_EQ(*cached, repo_dir + "/snapshots/c0ffee/model.onnx");
  // The server could deliver this file, so the empty request list at the end shows that the client
  // did not ask.
  serve("stopwords.txt");
  auto missing = client.fetch_file(REPO, "stopwords.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, HubErrorKind::NotCached);
  EXPECT_EQ(missing.error().message,
            "File stopwords.txt is not cached and offline mode is on (HF_HUB_OFFLINE): the cache folder " + cache +
                " has no copy; install the model there with 'vesk model install <folder> --cache-dir " + cache +
                "', or unset HF_HUB_OFFLINE to download it");
  EXPECT_TRUE(hub.requests().empty());

  // A relative folder is named as an absolute one.
  std::string relative = fs::relative(cache, fs::current_path()).string();
  auto named = HubClient::create(relative, false, offline).fetch_file(REPO, "stopwords.txt");
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().message.find("the cache folder " + cache + " has no copy"), std::string::npos)
      << named.error().message;
}

TEST_F(HubClientTest, CacheFolderWithAZeroByteIsRefusedBeforeTheDisk) {
  serve("model.onnx");
  write_token("secret");
  // Cut at the zero byte, the folder would be <folder>/cache, and its token file <folder>/token.
  std::string folder_with_zero = cache + std::string("\0elsewhere", 10);
  auto result = HubClient::create(folder_with_zero, false, {.endpoint = hub.base(), .offline = false, .token = {}})
                    .fetch_file(REPO, "model.onnx");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HubErrorKind::InvalidName);
  // The zero byte appears as a backslash and the digit 0, so the message stays printable and shows
  // the whole name.
  EXPECT_EQ(result.error().message, "Invalid cache folder (it holds U+0000): " + cache + "\\0elsewhere");
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(HubClientTest, BlobOfAnotherSizeUnderTheSameEtagIsNotThisFilesBlob) {
  // Two files announced under one etag, of different sizes: the second may not replace the
  // first one's content, or the first file's entry would read it.
  hub.route(resolve_path("model.onnx"), fakes::hub_file("model content", COMMIT, ETAG));
  hub.route(resolve_path("stopwords.txt"), fakes::hub_file("the\na\n", COMMIT, ETAG));
  hub.route(resolve_path("copy.onnx"), fakes::hub_file("MODEL CONTENT", COMMIT, ETAG));
  auto model = client().fetch_file(REPO, "model.onnx");
  ASSERT_TRUE(model) << model.error().message;
  auto stopwords = client().fetch_file(REPO, "stopwords.txt");
  ASSERT_FALSE(stopwords);
  EXPECT_EQ(stopwords.error().kind, HubErrorKind::HeaderInvalid);
  EXPECT_EQ(stopwords.error().message, "Header etag is invalid: " + repo_dir + "/blobs/" + ETAG +
                                           " holds 13 bytes, but stopwords.txt has 6 (the etag names other content)");
  EXPECT_EQ(fakes::file_text(*model), "model content");
  // symlink_status does not follow links, so a dangling link left by the refused file would be
  // noticed as well.
  EXPECT_FALSE(fs::exists(fs::symlink_status(repo_dir + "/snapshots/c0ffee/stopwords.txt")));
  // The same size is the same content as far as the cache can tell: it is downloaded as before.
  auto copy = client().fetch_file(REPO, "copy.onnx");
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_EQ(fakes::file_text(*copy), "MODEL CONTENT");
}

TEST_F(HubClientTest, SettingsTokenWinsOverTheTokenFile) {
  write_token("from-file");
  struct Case {
    std::optional<std::string> token;
    std::string authorization;
  } cases[] = {{"from-settings", "Bearer from-settings"}, {std::nullopt, "Bearer from-file"}};
  for (const Case& c : cases) {
    fs::remove_all(cache);
    serve("f.bin");
    hub.clear_requests();
    HubSettings settings;
    // The routes match the target exactly, so a slash doubled between endpoint and path would end
    // in 404 and fail the fetch.
    settings.endpoint = hub.base() + "/";
    settings.token = c.token;
    ASSERT_TRUE(HubClient::create(cache, false, settings).fetch_file(REPO, "f.bin"));
    auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), c.authorization);
  }
}

// Sets (or with nullopt unsets) environment variables for one scope.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
    for (auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      // The value is copied at once, because the pointer from getenv may become invalid when the
      // variable is set. A variable that was not set is saved as nullopt and unset again at the
      // end.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  // The environment belongs to the whole process, so an object of this class should not live while
  // other threads read or change it.
  ~ScopedEnvironment() {
    for (auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HubSettingsTest, DefaultCacheFolderFromTheEnvironment) {
  // HF_HUB_CACHE wins and is used as it is; next comes HF_HOME with "hub" added, without doubling
  // a slash at its end; the last resort is .vesk_cache in the current folder. Empty variables
  // count as unset.
  struct Case {
    std::optional<std::string> hub_cache, home;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, ".vesk_cache"},
      {"/srv/hf/hub-cache", "/home/u/.hf", "/srv/hf/hub-cache"},
      {std::nullopt, "/home/u/.hf", "/home/u/.hf/hub"},
      {std::nullopt, "/home/u/.hf/", "/home/u/.hf/hub"},
      {"", "rel", "rel/hub"},
      {"", "", ".vesk_cache"},
  };
  for (const Case& c : cases) {
    ScopedEnvironment env({{"HF_HUB_CACHE", c.hub_cache}, {"HF_HOME", c.home}});
    EXPECT_EQ(default_cache_dir(), c.want) << c.hub_cache.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

TEST(HubSettingsTest, FromTheEnvironment) {
  // Offline mode accepts 1, true, yes and on, in any case and with spaces around them; 0, false
  // and an empty value leave it off. The token is trimmed, and one made of spaces counts as none,
  // just as an empty endpoint gives the default.
  struct Case {
    std::optional<std::string> endpoint, offline, token;
    std::string want_endpoint;
    bool want_offline;
    std::optional<std::string> want_token;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, DEFAULT_ENDPOINT, false, std::nullopt},
      {"http://mirror.test:8080", "1", " tok\n", "http://mirror.test:8080", true, "tok"},
      {"", "0", "   ", DEFAULT_ENDPOINT, false, std::nullopt},
      {std::nullopt, "TRUE", std::nullopt, DEFAULT_ENDPOINT, true, std::nullopt},
      {std::nullopt, " yes ", std::nullopt, DEFAULT_ENDPOINT, true, std::nullopt},
      {std::nullopt, "On", std::nullopt, DEFAULT_ENDPOINT, true, std::nullopt},
      {std::nullopt, "false", std::nullopt, DEFAULT_ENDPOINT, false, std::nullopt},
      {std::nullopt, "", std::nullopt, DEFAULT_ENDPOINT, false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Cases without a value unset the variable, so settings on the machine that runs the test
    // cannot leak into the result.
    ScopedEnvironment env({{"HF_ENDPOINT", c.endpoint}, {"HF_HUB_OFFLINE", c.offline}, {"HF_TOKEN", c.token}});
    HubSettings settings = HubSettings::from_environment();
    EXPECT_EQ(settings.endpoint, c.want_endpoint) << c.endpoint.value_or("(unset)");
    EXPECT_EQ(settings.offline, c.want_offline) << c.offline.value_or("(unset)");
    EXPECT_EQ(settings.token, c.want_token) << c.token.value_or("(unset)");
  }
}

}  // namespace
}  // namespace vesk::hub
