#include "pairing.hpp"

#include "server_under_test.hpp"

#include <sys/resource.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <stdexcept>

namespace korvel::bench {
namespace {

using Json = nlohmann::ordered_json;

struct Signal {
  Json value;        // what the other side must receive, unchanged
  std::string wire;  // the client's message that carries it
};

// Signals shaped like a browser's: a data-channel offer or answer first, then ICE candidates.
Signal sdpSignal(const char* type, const char* setup, const std::string& ufrag) {
  std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "a=extmap-allow-mixed\r\na=msid-semantic: WMS\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\na=ice-ufrag:" +
      ufrag +
      "\r\na=ice-pwd:aGVsbG8gd29ybGQgc2lnbmFsaW5n\r\n"
      "a=ice-options:trickle\r\na=fingerprint:sha-256 "
      "3A:1F:9C:D2:77:0B:4E:88:A5:6C:21:F0:9D:3B:C4:5E:12:AB:7F:60:E9:84:2D:1C:B3:5A:06:F7:98:4C:DE:21\r\n"
      "a=setup:" +
      std::string(setup) + "\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
  Json value{{"sdp", {{"type", type}, {"sdp", sdp}}}};
  return {value, Json{{"type", "signal"}, {"signal", value}}.dump()};
}

Signal candidateSignal(int index, const std::string& ufrag) {
  std::string candidate = "candidate:" + std::to_string(842163049 + index) + " 1 udp " +
                          std::to_string(2122260223 - index) + " 192.0.2." + std::to_string(10 + index) + " " +
                          std::to_string(50000 + index) + " typ host generation 0 ufrag " + ufrag + " network-id 1";
  Json value{
      {"candidate", {{"candidate", candidate}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}, {"usernameFragment", ufrag}}}};
  return {value, Json{{"type", "signal"}, {"signal", value}}.dump()};
}

std::array<Signal, SIGNALS_EACH_WAY> signalsOf(const char* sdpType, const char* setup, const std::string& ufrag) {
  std::array<Signal, SIGNALS_EACH_WAY> signals;
  signals[0] = sdpSignal(sdpType, setup, ufrag);
  for (int i = 1; i < SIGNALS_EACH_WAY; ++i) signals[i] = candidateSignal(i, ufrag);
  return signals;
}

// Built outside the coroutines: GCC 12 cannot compile a braced JSON initializer inside one.
std::string joinMessage(const std::string& roomId) {
  return Json{{"type", "join"}, {"roomId", roomId}, {"relay", false}}.dump();
}

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Pair {
  Clock::time_point started;
  std::array<Clock::time_point, SIGNALS_EACH_WAY> creatorSent{}, joinerSent{};
  int sidesRunning = 0;
  std::string failure;
};

class PairingRun {
 public:
  PairingRun(ServerUnderTest& server, const PairingSettings& settings)
      : server_(server),
        settings_(settings),
        endpoint_(net::ip::make_address("127.0.0.1"), server.port()),
        creatorSignals_(signalsOf("offer", "actpass", "cRe8")),
        joinerSignals_(signalsOf("answer", "active", "jOi9")) {
    relayMicros_.reserve(settings.pairs * 2 * SIGNALS_EACH_WAY);
    pairMicros_.reserve(settings.pairs);
  }

  PairingResult run() {
    if (auto error = runMain(io_, orchestrate())) std::rethrow_exception(error);
    return result_;
  }

 private:
  net::awaitable<void> orchestrate() {
    result_.serverStartBytes = server_.residentBytes();
    double serverCpu = server_.cpuSeconds();
    double clientCpu = processCpuSeconds();
    first_ = Clock::now();
    for (std::size_t i = 0; i < settings_.concurrency && i < settings_.pairs; ++i) startPair();
    co_await waitFor([this] { return finished_ == settings_.pairs; }, progress_, server_, settings_.patience,
                     [this] {
                       return "pairing (" + std::to_string(finished_) + " of " + std::to_string(settings_.pairs) +
                              " pairs done)";
                     });
    if (failed_ > 0) {
      throw std::runtime_error(std::to_string(failed_) + " of " + std::to_string(settings_.pairs) +
                               " pairings failed; the first: " + firstFailure_);
    }
    result_.pairs = settings_.pairs;
    result_.seconds = std::chrono::duration<double>(last_ - first_).count();
    result_.pairingsPerSecond = static_cast<double>(settings_.pairs) / result_.seconds;
    result_.relaySamples = relayMicros_.size();
    result_.relayP50Micros = percentile(relayMicros_, 0.50);
    result_.relayP99Micros = percentile(relayMicros_, 0.99);
    result_.relayMaxMicros = relayMicros_.back();
    result_.pairP50Millis = percentile(pairMicros_, 0.50) / 1000;
    result_.pairP99Millis = percentile(pairMicros_, 0.99) / 1000;
    result_.serverCpuSeconds = server_.cpuSeconds() - serverCpu;
    result_.clientCpuSeconds = processCpuSeconds() - clientCpu;
    co_await pause(std::chrono::milliseconds(500));  // the server's last closes
    result_.serverEndBytes = server_.residentBytes();
  }

  void startPair() {
    if (started_ == settings_.pairs) return;
    ++started_;
    auto pair = std::make_shared<Pair>();
    pair->started = Clock::now();
    spawnSide(pair, creator(pair));
  }

  void spawnSide(const std::shared_ptr<Pair>& pair, net::awaitable<void> side) {
    ++pair->sidesRunning;
    net::co_spawn(io_, std::move(side), [this, pair](std::exception_ptr e) { sideEnded(pair, e); });
  }

  void sideEnded(const std::shared_ptr<Pair>& pair, std::exception_ptr error) {
    if (error && pair->failure.empty()) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        pair->failure = e.what();
      } catch (...) {
        pair->failure = "an unknown error";
      }
    }
    if (--pair->sidesRunning > 0) return;
    if (!pair->failure.empty()) {
      if (failed_++ == 0) firstFailure_ = pair->failure;
    } else {
      last_ = Clock::now();
      pairMicros_.push_back(micros(last_ - pair->started));
    }
    ++finished_;
    ++progress_;
    startPair();
  }

  // The next message, which must be of `type`.
  net::awaitable<Json> expect(Socket& ws, const char* type) { co_return ofType(co_await readText(ws), type); }

  Json ofType(const std::string& text, const char* type) {
    ++progress_;
    Json message = Json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object() || message.value("type", "") != type)
      throw std::runtime_error(std::string("expected ") + type + ", got " + text.substr(0, 200));
    return message;
  }

  // Takes the other side's next signal, checks it arrived unchanged, and times its relay from
  // `sent`, which the other side sets just before it sends (so it is read only on arrival).
  net::awaitable<void> receiveSignal(Socket& ws, const Signal& expected, const Clock::time_point& sent) {
    std::string text = co_await readText(ws);
    auto arrived = Clock::now();
    Json message = ofType(text, "signal");
    if (message["signal"] != expected.value)
      throw std::runtime_error("a signal arrived changed or out of order: " + message.dump().substr(0, 200));
    relayMicros_.push_back(micros(arrived - sent));
  }

  net::awaitable<void> sendSignal(Socket& ws, const Signal& signal, Clock::time_point& sent) {
    sent = Clock::now();
    co_await sendText(ws, signal.wire);
  }

  net::awaitable<void> creator(std::shared_ptr<Pair> pair) {
    Socket ws(co_await net::this_coro::executor);
    co_await openSocket(ws, endpoint_);
    co_await sendText(ws, R"({"type":"create","relay":false})");
    Json created = co_await expect(ws, "created");
    if (!created.contains("roomId") || !created["roomId"].is_string())
      throw std::runtime_error("created without a room id: " + created.dump());
    spawnSide(pair, joiner(pair, created["roomId"].get<std::string>()));
    co_await expect(ws, "peer-joined");
    bool turns = settings_.pattern == SignalPattern::Turns;
    for (int i = 0; i < SIGNALS_EACH_WAY; ++i) {
      co_await sendSignal(ws, creatorSignals_[i], pair->creatorSent[i]);
      if (turns) co_await receiveSignal(ws, joinerSignals_[i], pair->joinerSent[i]);
    }
    for (int i = 0; !turns && i < SIGNALS_EACH_WAY; ++i)
      co_await receiveSignal(ws, joinerSignals_[i], pair->joinerSent[i]);
    co_await ws.async_close(websocket::close_code::normal, net::use_awaitable);
  }

  net::awaitable<void> joiner(std::shared_ptr<Pair> pair, std::string roomId) {
    Socket ws(co_await net::this_coro::executor);
    co_await openSocket(ws, endpoint_);
    co_await sendText(ws, joinMessage(roomId));
    co_await expect(ws, "joined");
    bool turns = settings_.pattern == SignalPattern::Turns;
    co_await receiveSignal(ws, creatorSignals_[0], pair->creatorSent[0]);
    for (int i = 0; i < SIGNALS_EACH_WAY; ++i) {
      if (turns && i > 0) co_await receiveSignal(ws, creatorSignals_[i], pair->creatorSent[i]);
      co_await sendSignal(ws, joinerSignals_[i], pair->joinerSent[i]);
    }
    for (int i = 1; !turns && i < SIGNALS_EACH_WAY; ++i)
      co_await receiveSignal(ws, creatorSignals_[i], pair->creatorSent[i]);
    co_await expect(ws, "peer-left");
    co_await ws.async_close(websocket::close_code::normal, net::use_awaitable);
  }

  ServerUnderTest& server_;
  PairingSettings settings_;
  tcp::endpoint endpoint_;
  std::array<Signal, SIGNALS_EACH_WAY> creatorSignals_, joinerSignals_;
  std::size_t started_ = 0, finished_ = 0, failed_ = 0;
  std::uint64_t progress_ = 0;
  std::string firstFailure_;
  Clock::time_point first_, last_;
  std::vector<double> relayMicros_, pairMicros_;
  PairingResult result_;
  // Last, so it goes first: coroutines still parked in it when a run gives up refer to the rest.
  net::io_context io_{1};
};

}  // namespace

PairingResult measurePairing(ServerUnderTest& server, const PairingSettings& settings) {
  return PairingRun(server, settings).run();
}

}  // namespace korvel::bench
