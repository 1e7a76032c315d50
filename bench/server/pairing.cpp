/*
 * Runs many client pairs through create, join, signal exchange and close, and times them.
 * PairingRun keeps a fixed number of pairs under way: a creator coroutine opens a room and then
 * spawns its joiner, and when the later of the two ends, side_ended records the result and starts
 * the next pair. The sides share a Pair, where a sender leaves its send times for the receiver to
 * subtract. Everything runs on one thread inside io_, so counters and sample lists need no locks.
 * Figures are computed only once all pairs are done and none has failed.
 */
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

// Both forms are built before the run, so no client time goes into serializing signals while
// latencies are measured.
struct Signal {
  Json value;        // what the other side must receive, unchanged
  std::string wire;  // the client's message that carries it
};

// Signals shaped like a browser's: a data-channel offer or answer first, then ICE candidates.
Signal sdp_signal(const char* type, const char* setup, const std::string& ufrag) {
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
  // nlohmann turns a braced list into an object when its items are all two-element lists that
  // begin with a string. The outer "sdp" key therefore holds an object with "type" and "sdp" of
  // its own.
  Json value{{"sdp", {{"type", type}, {"sdp", sdp}}}};
  return {value, Json{{"type", "signal"}, {"signal", value}}.dump()};
}

Signal candidate_signal(int index, const std::string& ufrag) {
  std::string candidate = "candidate:" + std::to_string(842163049 + index) + " 1 udp " +
                          std::to_string(2122260223 - index) + " 192.0.2." + std::to_string(10 + index) + " " +
                          std::to_string(50000 + index) + " typ host generation 0 ufrag " + ufrag + " network-id 1";
  Json value{
      {"candidate", {{"candidate", candidate}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}, {"usernameFragment", ufrag}}}};
  return {value, Json{{"type", "signal"}, {"signal", value}}.dump()};
}

// Slot 0 holds the description and the rest hold candidates 1 and up, the order in which both
// sides send and expect them.
std::array<Signal, signals_each_way> signals_of(const char* sdp_type, const char* setup, const std::string& ufrag) {
  std::array<Signal, signals_each_way> signals;
  signals[0] = sdp_signal(sdp_type, setup, ufrag);
  for (int i = 1; i < signals_each_way; ++i) signals[i] = candidate_signal(i, ufrag);
  return signals;
}

// Built outside the coroutines: GCC 12 cannot compile a braced JSON initializer inside one.
std::string join_message(const std::string& room_id) {
  return Json{{"type", "join"}, {"roomId", room_id}, {"relay", false}}.dump();
}

// User plus system time of this whole process, so the benchmark's own load can be told apart from
// the servers'.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// State of one pair, held by shared_ptr from both coroutines and their completion handlers, so it
// lasts until the later side has ended. `failure` stays empty while all goes well.
struct Pair {
  Clock::time_point started;
  std::array<Clock::time_point, signals_each_way> creator_sent{}, joiner_sent{};
  int sides_running = 0;
  std::string failure;
  std::size_t creator_server = 0, joiner_server = 0;
};

class PairingRun {
 public:
  // The signals are built once and sent by all pairs; rooms keep the pairs apart, so equal
  // contents do no harm.
  PairingRun(const std::vector<ServerUnderTest*>& servers, const PairingSettings& settings,
             std::function<double()> other_cpu_seconds)
      : servers_(servers),
        settings_(settings),
        other_cpu_seconds_(std::move(other_cpu_seconds)),
        creator_signals_(signals_of("offer", "actpass", "cRe8")),
        joiner_signals_(signals_of("answer", "active", "jOi9")) {
    for (auto* server : servers_) endpoints_.emplace_back(net::ip::make_address("127.0.0.1"), server->port());
    // One latency per signal in both directions. Reserving up front keeps the vectors from
    // reallocating in the middle of the timing.
    relay_micros_.reserve(settings.pairs * 2 * signals_each_way);
    pair_micros_.reserve(settings.pairs);
  }

  PairingResult run() {
    if (auto error = run_main(io_, orchestrate())) std::rethrow_exception(error);
    return result_;
  }

 private:
  net::awaitable<void> orchestrate() {
    result_.server_start_bytes = resident_bytes();
    double server_cpu = cpu_seconds();
    double client_cpu = process_cpu_seconds();
    first_ = Clock::now();
    // Starts only the first batch. With 2000 pairs and a concurrency of 50, these 50 are started
    // here and side_ended starts the other 1950, one for each pair that finishes.
    for (std::size_t i = 0; i < settings_.concurrency && i < settings_.pairs; ++i) start_pair();
    co_await wait_for([this] { return finished_ == settings_.pairs; }, progress_, *servers_.front(), settings_.patience,
                      [this] {
                        return "pairing (" + std::to_string(finished_) + " of " + std::to_string(settings_.pairs) +
                               " pairs done)";
                      });
    // Failed pairs count as finished too, so the wait above ends normally and the failure is
    // raised here, with the number of pairs it touched.
    if (failed_ > 0) {
      throw std::runtime_error(std::to_string(failed_) + " of " + std::to_string(settings_.pairs) +
                               " pairings failed; the first: " + first_failure_);
    }
    result_.pairs = settings_.pairs;
    // Runs to the end of the last successful pair rather than to now, which leaves out the up to
    // 20 ms that wait_for may take to notice. 2000 pairs in 2.5 s make 800 a second.
    result_.seconds = std::chrono::duration<double>(last_ - first_).count();
    result_.pairings_per_second = static_cast<double>(settings_.pairs) / result_.seconds;
    result_.relay_samples = relay_micros_.size();
    result_.relay_p50_micros = percentile(relay_micros_, 0.50);
    result_.relay_p99_micros = percentile(relay_micros_, 0.99);
    // The last element is the maximum only because percentile has just sorted this vector in
    // place.
    result_.relay_max_micros = relay_micros_.back();
    result_.pair_p50_millis = percentile(pair_micros_, 0.50) / 1000;
    result_.pair_p99_millis = percentile(pair_micros_, 0.99) / 1000;
    // CPU time is read before the pause below, while the final memory reading waits until after
    // it.
    result_.server_cpu_seconds = cpu_seconds() - server_cpu;
    result_.client_cpu_seconds = process_cpu_seconds() - client_cpu;
    co_await pause(std::chrono::milliseconds(500));  // the server's last closes
    result_.server_end_bytes = resident_bytes();
  }

  double cpu_seconds() const {
    double total = other_cpu_seconds_ ? other_cpu_seconds_() : 0;
    for (auto* server : servers_) total += server->cpu_seconds();
    return total;
  }

  std::uint64_t resident_bytes() const {
    std::uint64_t total = 0;
    for (auto* server : servers_) total += server->resident_bytes();
    return total;
  }

  // Does nothing once all pairs have been started, so side_ended can call it after every pair.
  void start_pair() {
    if (started_ == settings_.pairs) return;
    ++started_;
    auto pair = std::make_shared<Pair>();
    pair->started = Clock::now();
    // With several servers the two sides of a pair always meet on different ones.
    pair->creator_server = started_ % endpoints_.size();
    // With two servers, pair 1 creates on server 1 and joins on 0, and pair 2 the other way round,
    // so both servers get both roles. With one server both indexes are 0.
    pair->joiner_server = (started_ + 1) % endpoints_.size();
    // Only the creator starts here, as the joiner needs the room id the server has yet to give.
    spawn_side(pair, creator(pair));
  }

  void spawn_side(const std::shared_ptr<Pair>& pair, net::awaitable<void> side) {
    // Counted before the coroutine can run. The creator spawns the joiner while still running
    // itself, so the count goes from 1 to 2 and cannot reach zero between the two sides.
    ++pair->sides_running;
    net::co_spawn(io_, std::move(side), [this, pair](std::exception_ptr e) { side_ended(pair, e); });
  }

  void side_ended(const std::shared_ptr<Pair>& pair, std::exception_ptr error) {
    // The first error is kept, because when one side breaks off the other tends to fail as a
    // result, with a less telling message.
    if (error && pair->failure.empty()) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        pair->failure = e.what();
      } catch (...) {
        pair->failure = "an unknown error";
      }
    }
    // The pair is settled by whichever side ends last. A creator that fails before spawning its
    // joiner is alone in the count and settles it at once.
    if (--pair->sides_running > 0) return;
    if (!pair->failure.empty()) {
      if (failed_++ == 0) first_failure_ = pair->failure;
    } else {
      last_ = Clock::now();
      // Covers the pair from before the creator connects until both sides have closed. Failed
      // pairs add no sample.
      pair_micros_.push_back(micros(last_ - pair->started));
    }
    ++finished_;
    ++progress_;
    start_pair();
  }

  // The next message, which must be of `type`.
  net::awaitable<Json> expect(Socket& ws, const char* type) { co_return of_type(co_await read_text(ws), type); }

  Json of_type(const std::string& text, const char* type) {
    // Received messages count as progress as well as finished pairs, so slow pairs do not trip the
    // stall limit while messages still arrive.
    ++progress_;
    Json message = Json::parse(text, nullptr, false);
    // Parsing with exceptions off marks bad JSON as discarded. The object test has to precede
    // value(), which throws on anything that is not an object.
    if (message.is_discarded() || !message.is_object() || message.value("type", "") != type)
      throw std::runtime_error(std::string("expected ") + type + ", got " + text.substr(0, 200));
    return message;
  }

  // Takes the other side's next signal, checks it arrived unchanged, and times its relay from
  // `sent`, which the other side sets just before it sends (so it is read only on arrival).
  net::awaitable<void> receive_signal(Socket& ws, const Signal& expected, const Clock::time_point& sent) {
    std::string text = co_await read_text(ws);
    // Taken before parsing and comparing, so that work stays out of the latency.
    auto arrived = Clock::now();
    Json message = of_type(text, "signal");
    // ordered_json keeps the order of keys and compares it too, so a signal whose keys were
    // rearranged counts as changed.
    if (message["signal"] != expected.value)
      throw std::runtime_error("a signal arrived changed or out of order: " + message.dump().substr(0, 200));
    relay_micros_.push_back(micros(arrived - sent));
  }

  net::awaitable<void> send_signal(Socket& ws, const Signal& signal, Clock::time_point& sent) {
    // Stored before the write starts, so the receiver cannot find it unset; the latency thus
    // includes this client's own sending.
    sent = Clock::now();
    co_await send_text(ws, signal.wire);
  }

  net::awaitable<void> creator(std::shared_ptr<Pair> pair) {
    Socket ws(co_await net::this_coro::executor);
    co_await open_socket(ws, endpoints_[pair->creator_server]);
    co_await send_text(ws, R"({"type":"create","relay":false})");
    Json created = co_await expect(ws, "created");
    if (!created.contains("roomId") || !created["roomId"].is_string())
      throw std::runtime_error("created without a room id: " + created.dump());
    spawn_side(pair, joiner(pair, created["roomId"].get<std::string>()));
    // Signals wait for this message, since before it there is no peer in the room to relay them
    // to.
    co_await expect(ws, "peer-joined");
    bool turns = settings_.pattern == SignalPattern::turns;
    // In turns, a pass sends signal i and waits for the joiner's signal i. In a burst all are sent
    // first, and the loop after this one collects the answers.
    for (int i = 0; i < signals_each_way; ++i) {
      co_await send_signal(ws, creator_signals_[i], pair->creator_sent[i]);
      if (turns) co_await receive_signal(ws, joiner_signals_[i], pair->joiner_sent[i]);
    }
    for (int i = 0; !turns && i < signals_each_way; ++i)
      co_await receive_signal(ws, joiner_signals_[i], pair->joiner_sent[i]);
    // The creator closes first, which is what brings the joiner the "peer-left" it waits for.
    co_await ws.async_close(websocket::close_code::normal, net::use_awaitable);
  }

  // `room_id` is taken by value because the coroutine goes on after the creator's temporary string
  // is gone.
  net::awaitable<void> joiner(std::shared_ptr<Pair> pair, std::string room_id) {
    Socket ws(co_await net::this_coro::executor);
    co_await open_socket(ws, endpoints_[pair->joiner_server]);
    co_await send_text(ws, join_message(room_id));
    co_await expect(ws, "joined");
    bool turns = settings_.pattern == SignalPattern::turns;
    // In both patterns the offer is read before the answer goes out, as a real peer would have to.
    // That is why the loops below do not receive index 0 again.
    co_await receive_signal(ws, creator_signals_[0], pair->creator_sent[0]);
    for (int i = 0; i < signals_each_way; ++i) {
      if (turns && i > 0) co_await receive_signal(ws, creator_signals_[i], pair->creator_sent[i]);
      co_await send_signal(ws, joiner_signals_[i], pair->joiner_sent[i]);
    }
    // Burst only: the creator's candidates are read after all of the joiner's own signals have
    // been sent.
    for (int i = 1; !turns && i < signals_each_way; ++i)
      co_await receive_signal(ws, creator_signals_[i], pair->creator_sent[i]);
    co_await expect(ws, "peer-left");
    co_await ws.async_close(websocket::close_code::normal, net::use_awaitable);
  }

  std::vector<ServerUnderTest*> servers_;
  PairingSettings settings_;
  std::function<double()> other_cpu_seconds_;
  std::vector<tcp::endpoint> endpoints_;
  std::array<Signal, signals_each_way> creator_signals_, joiner_signals_;
  std::size_t started_ = 0, finished_ = 0, failed_ = 0;
  std::uint64_t progress_ = 0;
  std::string first_failure_;
  Clock::time_point first_, last_;
  std::vector<double> relay_micros_, pair_micros_;
  PairingResult result_;
  // Last, so it goes first: coroutines still parked in it when a run gives up refer to the rest.
  net::io_context io_{1};
};

}  // namespace

// Blocks until the run ends and throws if a pair failed or the wait gave up. An empty
// `other_cpu_seconds` adds nothing to the CPU time; the servers must outlive the call.
PairingResult measure_pairing(const std::vector<ServerUnderTest*>& servers, const PairingSettings& settings,
                              const std::function<double()>& other_cpu_seconds) {
  return PairingRun(servers, settings, other_cpu_seconds).run();
}

}  // namespace korvel::bench
