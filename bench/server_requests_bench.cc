// Cost of the server requests against the least a client must do for the
// same exchange:
//  - send_castmgr_request against a raw curl_easy_perform of the same bytes
//    (URL, headers, body) to the same TLS test server, each on a new TLS
//    connection that verifies the server against the same trust (the
//    system bundle plus the test CA);
//  - requestSanConfig against a raw proxy-session open, node open and
//    getVornConfig of the same record on a private slapd.
// scripts/bench prints the ratios ours / raw.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "comm/castmgr_encoding.h"
#include "comm/castmgr_exchange.h"
#include "fixtures/https_server.h"
#include "fixtures/sandbox.h"
#include "fixtures/slapd.h"
#include "kolt/directory.h"
#include "kolt/directory_records.h"
#include "kolt/log.h"
#include "kolt/server_requests.h"
#include "platform/directory/trust_store.h"

namespace {

using kolt::Value;
using namespace kolt::testing;

// Log handler that discards every message, installed in main so logging costs and output stay out
// of the measurements.
void quiet(int, const char*, void*) {}

// A request and reply of the size an administration tool exchanges.
Value sampleRequest() {
  // A request naming 20 volumes, Volume0 to Volume19.
  Value request = Value::dictionary();
  request.set("command", "getSanStatus");
  Value volumes = Value::array();
  for (int i = 0; i < 20; ++i) volumes.asArray()->emplace_back("Volume" + std::to_string(i));
  request.set("volumes", volumes);
  return request;
}

std::string sampleReply() {
  // The reply body the test server sends back: a status dictionary with one entry for each of the
  // same 20 volumes, in XML.
  Value reply = Value::dictionary();
  Value status = Value::dictionary();
  for (int i = 0; i < 20; ++i) status.set("Volume" + std::to_string(i), "running (3 clients)");
  reply.set("status", status);
  return *kolt::writeXmlPropertyList(reply);
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Test HTTPS server plus sandboxed environment; members are built in declaration order, so the
// sandbox exists before the routing environment that wraps its env.
struct HttpsWorld {
  std::unique_ptr<HttpsServer> server = HttpsServer::start();
  Sandbox sandbox;
  RoutingEnv routing{&sandbox.env()};
  std::string bothTrusts;  // host path of the system bundle plus the test CA
  HttpsWorld() {
    server->setReply(200, sampleReply());
    routing.routeHttpsTo(server->port());
    // kolt finds the test CA through its trust store directory in the sandbox, while the raw
    // client gets a single file with the system bundle followed by the test CA, so both verify
    // against the same trust.
    sandbox.writeFile(std::string(kolt::kTrustStoreDirectory) + "/ca.pem", server->caCertificate());
    bothTrusts = sandbox.hostPath("/both.pem");
    std::ofstream(bothTrusts) << readWhole(std::string(kolt::kSystemTrustBundle))
                              << server->caCertificate();
  }
};

// Built on first use and kept for the whole run, so both HTTPS benchmarks share one server and
// setup never falls inside a timed loop.
HttpsWorld& httpsWorld() {
  static HttpsWorld world;
  return world;
}

void BM_SendCastmgrRequest(benchmark::State& state) {
  HttpsWorld& w = httpsWorld();
  // Makes the routing environment current for this scope, so the request to vorn-server.test
  // reaches the local test server.
  kolt::ScopedEnv scoped(&w.routing);
  const Value request = sampleRequest();
  for (auto _ : state) {
    std::optional<Value> reply;
    if (kolt::send_castmgr_request("vorn-server.test", "admin", "pw", request, &reply, nullptr) != 0) {
      state.SkipWithError("request failed");
      // Stops after the first failure, so one bad iteration does not repeat for the rest of the
      // run.
      break;
    }
  }
}
BENCHMARK(BM_SendCastmgrRequest)->UseRealTime()->Unit(benchmark::kMillisecond);

// Write callback that keeps only the length of the reply, appending that many placeholder bytes;
// returning the full count tells libcurl all data was consumed.
size_t discard(char*, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(size * count, 'x');
  return size * count;
}

void BM_RawCurlPerform(benchmark::State& state) {
  HttpsWorld& w = httpsWorld();
  // URL, headers and body come from kolt's own encoding, so the raw client sends the same bytes.
  const kolt::HttpsRequest request =
      *kolt::castmgrHttpsRequest("vorn-server.test", "admin", "pw",
                                 *kolt::castmgrRequestText(sampleRequest()));
  const std::string connectTo = "::127.0.0.1:" + std::to_string(w.server->port());
  for (auto _ : state) {
    // A fresh handle on each iteration, so every request opens a new TLS connection, as the kolt
    // side does.
    CURL* h = curl_easy_init();
    // The same header lines as ours: libcurl's own Accept and Expect left out.
    curl_slist* headers = curl_slist_append(curl_slist_append(nullptr, "Accept:"), "Expect:");
    for (const auto& [name, value] : request.headers) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    curl_slist* route = curl_slist_append(nullptr, connectTo.c_str());
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, w.bothTrusts.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, route);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    // An explicit size, so the body is sent exactly as encoded, without relying on a terminating
    // zero byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    curl_slist_free_all(route);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
  }
}
BENCHMARK(BM_RawCurlPerform)->UseRealTime()->Unit(benchmark::kMillisecond);

struct DirectoryWorld {
  std::unique_ptr<Slapd> server = Slapd::start();
  Sandbox sandbox;
  RoutingEnv routing{&sandbox.env()};
  DirectoryWorld() {
    Value globals = Value::dictionary();
    globals.set("sanName", "Bench");
    globals.set("sanConfigURLs", Value(kolt::Array{Value("ldap://mdc1"), Value("ldap://mdc2")}));
    globals.set("sharedSecret", "bench-secret");
    Value volumes = Value::dictionary();
    for (int i = 0; i < 20; ++i) volumes.set("Volume" + std::to_string(i), sampleRequest());
    Value config = Value::dictionary();
    config.set("globals", globals);
    config.set("volumes", volumes);
    server->addGroup(kolt::ldapSanConfNameForName("Bench"), *kolt::writeXmlPropertyList(config), {});
    routing.routeProxySession("127.0.0.1", server->ldapPort());
  }
};

DirectoryWorld& directoryWorld() {
  static DirectoryWorld world;
  return world;
}

// Every iteration fetches the whole Bench record through kolt's request path using the directory's
// administrator credentials.
void BM_RequestSanConfig(benchmark::State& state) {
  DirectoryWorld& w = directoryWorld();
  kolt::ScopedEnv scoped(&w.routing);
  const Value server("127.0.0.1");
  for (auto _ : state) {
    std::optional<Value> config;
    if (kolt::requestSanConfig(server, "Bench", w.server->adminName(), w.server->adminPassword(),
                               &config, nullptr) != 0) {
      state.SkipWithError("fetch failed");
      break;
    }
  }
}
BENCHMARK(BM_RequestSanConfig)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawProxyRead(benchmark::State& state) {
  DirectoryWorld& w = directoryWorld();
  kolt::ScopedEnv scoped(&w.routing);
  const std::string san = "Bench";
  for (auto _ : state) {
    // The raw path done by hand in each iteration: open a proxy session, open the LDAPv3 node over
    // the local ldapi socket, then read the record; a failure at any step skips the benchmark.
    auto session = w.routing.openProxySession("127.0.0.1", w.server->adminName(),
                                              w.server->adminPassword(), nullptr);
    auto node = session ? session->openNode("/LDAPv3/ldapi://%2Fvar%2Frun%2Fldapi", nullptr) : nullptr;
    if (!node || !kolt::getVornConfig(*node, &san, nullptr)) {
      state.SkipWithError("raw read failed");
      break;
    }
  }
}
BENCHMARK(BM_RawProxyRead)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The handler is set before any benchmark runs, so even the first request logs nothing.
  kolt_set_log_handler(quiet, nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
