/*
 * Puts a running korvel-server under a mixed load made of coroutines on one io_context, and
 * samples the process from /proc meanwhile. SoakRun::orchestrate opens the idle connections first,
 * then spawns the other clients and looks every 200 ms for a dead server or a recorded failure.
 * Clients throw when something is wrong; spawn keeps the first such error in failure_, and check
 * throws it again inside the orchestrator, which ends the run. The coroutines share result_,
 * failure_ and stopping_ without locks, which relies on a single thread running io_.
 */
#include "soak.hpp"

#include "server_under_test.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>

namespace korvel::bench {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// What the server writes past: one byte over its message limit.
constexpr std::size_t oversized_message = 64 * 1024 + 1;
// How long a well-behaved client waits for its next message before calling it lost.
constexpr auto message_patience = 15s;
// How long a misbehaving client may stay connected once the server should have closed it.
constexpr auto close_patience = 15s;

// Counts the entries of /proc/<pid>/fd, one for each open descriptor. Errors do not throw: if the
// folder cannot be opened the count is 0.
std::int64_t descriptors_of(pid_t pid) {
  std::int64_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// Frames no client may send: a reserved opcode, an unmasked frame, reserved bits set, a control
// frame longer than 125 bytes, a fragmented ping, a continuation with nothing to continue.
const std::array<std::string, 6> malformed_frames{
    std::string("\x83\x80\x01\x02\x03\x04", 6),
    std::string("\x81\x02hi", 4),
    std::string("\xF1\x80\x01\x02\x03\x04", 6),
    std::string("\x89\xFE\x00\x7E\x01\x02\x03\x04", 8) + std::string(126, 'x'),
    std::string("\x09\x80\x01\x02\x03\x04", 6),
    std::string("\x80\x82\x01\x02\x03\x04"
                "ab",
                8),
};

// Messages a page never sends, which the server must ignore without closing the socket.
const std::array<std::string, 6> garbage_messages{
    "{not json",
    "[]",
    "{\"type\":7}",
    "{\"type\":\"signal\",\"signal\":{}}",
    std::string(5000, '[') + std::string(5000, ']'),
    "{\"type\":\"join\",\"roomId\":\"no-such-room\"}",
};

// Sent as raw bytes over TCP: a request line that is not HTTP, a header 9000 bytes long, and an
// upgrade without its Sec-WebSocket-Key.
const std::array<std::string, 3> bad_requests{
    "GARBAGE / HTTP/9.9\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n",
    "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
};

// The state of one run. The coroutines hold a pointer to this object, so it must outlive them; it
// is meant for a single call of run, since neither stopping_ nor the counters are reset.
class SoakRun {
 public:
  SoakRun(ServerUnderTest& server, const SoakSettings& settings)
      : server_(server), settings_(settings), endpoint_(net::ip::make_address("127.0.0.1"), server.port()) {}

  SoakResult run() {
    std::exception_ptr error = run_main(io_, orchestrate());
    // io_ is destroyed before idle_, so the sockets listed here must be released while it still
    // exists. This happens before the rethrow, so a failed run lets go of them too.
    idle_.clear();
    if (error) std::rethrow_exception(error);
    return result_;
  }

 private:
  using SocketPtr = std::shared_ptr<Socket>;

  net::awaitable<void> orchestrate() {
    auto opening = Clock::now();
    co_await open_idle();
    result_.open_seconds = std::chrono::duration<double>(Clock::now() - opening).count();
    std::cout << "soak: " << settings_.idle << " idle connections open in " << result_.open_seconds << " s\n";

    // Set once the idle connections are open, so the time spent opening them counts neither
    // towards the duration nor towards the warm-up.
    start_ = Clock::now();
    for (std::size_t lane = 0; lane < settings_.pairs; ++lane) spawn(churn(lane), "a well-behaved pair");
    for (std::size_t lane = 0; lane < settings_.slow_readers; ++lane) spawn(slow_reader(lane), "a slow reader");
    for (std::size_t lane = 0; lane < settings_.silent; ++lane) spawn(silent(lane), "a client that never reads");
    spawn(abuse(), "the misbehaving clients");

    // Starting at start_ makes the first sample due on the first pass, about 200 ms into the load.
    auto next_sample = start_;
    double last_cpu = server_.cpu_seconds();
    auto last_sample = start_;
    while (Clock::now() - start_ < settings_.duration) {
      co_await pause(200ms);
      // Comes before the reads from /proc: after the server has died they would fail with a vaguer
      // error than the one check gives.
      check();
      if (Clock::now() < next_sample) continue;
      auto now = Clock::now();
      double cpu = server_.cpu_seconds();
      SoakSample sample;
      sample.seconds = std::chrono::duration<double>(now - start_).count();
      sample.resident_bytes = server_.resident_bytes();
      sample.descriptors = descriptors_of(server_.pid());
      double wall = std::chrono::duration<double>(now - last_sample).count();
      // The share of one core since the previous sample: 3 s of CPU time over 10 s is 0.3. A
      // server using several threads can go above 1.
      sample.cpu_share = wall > 0 ? (cpu - last_cpu) / wall : 0;
      // Running totals since the start, not counts for this interval.
      sample.pairings = result_.pairings;
      sample.signals = result_.signals;
      result_.samples.push_back(sample);
      std::cout << "soak: " << static_cast<int>(sample.seconds) << " s, " << sample.resident_bytes / 1024 << " KiB, "
                << sample.descriptors << " descriptors, CPU " << static_cast<int>(sample.cpu_share * 100) << " %, "
                << sample.pairings << " pairings\n";
      last_cpu = cpu;
      last_sample = now;
      // Moves on from the planned time rather than from now, so the up to 200 ms of polling delay
      // do not add up over a long run.
      next_sample += settings_.sample_every;
    }
    // From here on the client loops end at their next test, and spawn ignores errors from clients
    // that are cut off.
    stopping_ = true;
  }

  // Asks about the process first: when the server dies its clients fail as well, and how it ended
  // explains more than their errors do.
  void check() {
    if (auto end = server_.exited()) throw std::runtime_error("korvel-server " + *end);
    if (!failure_.empty()) throw std::runtime_error(failure_);
  }

  // Keeps the first failure, as later ones may just follow from it.
  void fail(const std::string& what) {
    if (failure_.empty()) failure_ = what;
  }

  // Starts a client that runs on its own. Its exception cannot reach the orchestrator directly, so
  // the completion handler stores it with the name `who` in front, and the next check throws it.
  void spawn(net::awaitable<void> work, std::string who) {
    net::co_spawn(io_, std::move(work), [this, who = std::move(who)](std::exception_ptr e) {
      if (!e || stopping_) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& error) {
        fail(who + ": " + error.what());
      }
    });
  }

  // --- idle connections: open all, then each keeps a read pending (answering pings) ---

  net::awaitable<void> open_idle() {
    idle_.reserve(settings_.idle);
    // Starts the first batch; each connection that opens then starts the next one, so at most
    // open_at_once handshakes are under way. If fewer are wanted than that, the surplus calls
    // return at once.
    for (std::size_t i = 0; i < settings_.open_at_once; ++i) open_next_idle();
    std::uint64_t progress_seen = 0;
    auto last_move = Clock::now();
    while (idle_open_ < settings_.idle) {
      co_await pause(20ms);
      check();
      // The limit is on standing still, not on the total: opening may take minutes as long as no
      // 30 s pass without a new connection.
      if (idle_open_ != progress_seen) progress_seen = idle_open_, last_move = Clock::now();
      if (Clock::now() - last_move > 30s)
        throw std::runtime_error("opening idle connections stalled at " + std::to_string(idle_open_));
    }
  }

  void open_next_idle() {
    // Compares the sockets begun, not those already open, so connections still in their handshake
    // are not started twice.
    if (idle_.size() == settings_.idle) return;
    idle_.push_back(std::make_shared<Socket>(io_));
    spawn(hold_idle(idle_.back()), "an idle connection");
  }

  // Does not return normally: once the socket is open, a message from the server and a failed read
  // both end in an exception, since an idle connection should see neither.
  net::awaitable<void> hold_idle(SocketPtr ws) {
    co_await open_socket(*ws, endpoint_);
    ++idle_open_;
    open_next_idle();
    try {
      std::string text = co_await read_text(*ws);
      // This is a plain runtime_error, not a system_error, so the handler below does not catch it
      // and report a drop.
      throw std::runtime_error("the server sent an idle connection a message: " + text.substr(0, 200));
    } catch (const boost::system::system_error& e) {
      throw std::runtime_error(std::string("the server dropped an idle connection: ") + e.what());
    }
  }

  // --- well-behaved pairs ---

  // Reads the next message within `limit`; a client that waits longer counts it as lost.
  net::awaitable<Json> next_message(SocketPtr ws, std::chrono::seconds limit, const char* what) {
    // Both flags are shared with the timer's handler, which may still be queued after this
    // coroutine has returned.
    auto timed_out = std::make_shared<bool>(false);
    auto done = std::make_shared<bool>(false);
    net::steady_timer timer(io_, limit);
    timer.async_wait([ws, timed_out, done](boost::system::error_code ec) {
      // A timer that expired just as the read finished can no longer be cancelled and its handler
      // comes without an error; done keeps it from closing a healthy socket.
      if (ec || *done) return;
      *timed_out = true;
      // Closing the socket makes the pending read fail, which resumes the coroutine in its catch
      // block; timed_out then tells lateness from a connection the server cut.
      beast::error_code ignored;
      beast::get_lowest_layer(*ws).socket().close(ignored);
    });
    std::string text;
    try {
      text = co_await read_text(*ws);
    } catch (const boost::system::system_error& e) {
      *done = true;
      timer.cancel();
      throw std::runtime_error(std::string(what) +
                               (*timed_out ? " never arrived" : std::string(" was cut off: ") + e.what()));
    }
    *done = true;
    timer.cancel();
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object either,
    // so one test covers both cases.
    Json message = Json::parse(text, nullptr, false);
    if (!message.is_object())
      throw std::runtime_error(std::string(what) + " was not a JSON object: " + text.substr(0, 200));
    co_return message;
  }

  // Out of the coroutines: GCC 12 cannot build a JSON initializer list inside one.
  static bool has_type(const Json& message, const char* type) {
    // value() throws on anything but an object, so the kind is tested first.
    return message.is_object() && message.value("type", "") == type;
  }

  static std::string join_request(const Json& room_id) { return Json{{"type", "join"}, {"roomId", room_id}}.dump(); }

  static Json unavailable() { return Json{{"type", "error"}, {"code", "unavailable"}}; }

  static void expect_type(const Json& message, const char* type, const char* what) {
    if (!has_type(message, type))
      throw std::runtime_error(std::string(what) + ": wanted " + type + ", got " + message.dump().substr(0, 200));
  }

  // Creator and joiner through create, join, joined and peer-joined.
  net::awaitable<void> pair_up(SocketPtr creator, SocketPtr joiner) {
    // The order matters: the joiner needs the room id from created, and the creator hears
    // peer-joined after the join. All four replies are read here, so the next message on either
    // socket should be a signal. Both sockets are left open for the caller.
    co_await open_socket(*creator, endpoint_);
    co_await send_text(*creator, std::string(R"({"type":"create"})"));
    Json created = co_await next_message(creator, message_patience, "created");
    expect_type(created, "created", "the creator");
    co_await open_socket(*joiner, endpoint_);
    co_await send_text(*joiner, join_request(created["roomId"]));
    expect_type(co_await next_message(joiner, message_patience, "joined"), "joined", "the joiner");
    expect_type(co_await next_message(creator, message_patience, "peer-joined"), "peer-joined", "the creator");
  }

  static Json signal(std::size_t lane, std::uint64_t pairing, int from, int seq) {
    // Lane, pairing, sender (0 for the creator, 1 for the joiner) and number together make each
    // signal unique, so one that reaches the wrong pair, comes twice or is out of order differs
    // from what is expected.
    return Json{{"type", "signal"},
                {"signal", {{"lane", lane}, {"pairing", pairing}, {"from", from}, {"seq", seq}, {"sdp", "v=0"}}}};
  }

  net::awaitable<void> expect_signal(SocketPtr ws, const Json& sent) {
    Json got = co_await next_message(ws, message_patience, "a signal");
    // Compares parsed values, so the order of keys and the spacing do not matter, but a lost,
    // added or altered field does.
    if (got != sent) throw std::runtime_error("a signal changed or came out of order: " + got.dump().substr(0, 200));
    ++result_.signals;
  }

  net::awaitable<void> churn(std::size_t lane) {
    // stopping_ is tested between pairings, so one already begun goes on to its end unless the run
    // is over first.
    for (std::uint64_t pairing = 0; !stopping_; ++pairing) {
      auto creator = std::make_shared<Socket>(io_);
      auto joiner = std::make_shared<Socket>(io_);
      co_await pair_up(creator, joiner);
      // Lane 0 bursts on pairings 1, 3, 5 and lane 1 on 0, 2, 4, so with two or more lanes both
      // patterns are in play from the start.
      const bool bursts = (lane + pairing) % 2 == 1;
      if (bursts) {
        // Each side sends all at once, as trickle ICE does; each reads all in order.
        for (int seq = 0; seq < settings_.signals; ++seq) {
          co_await send_text(*creator, signal(lane, pairing, 0, seq).dump());
          co_await send_text(*joiner, signal(lane, pairing, 1, seq).dump());
        }
        for (int seq = 0; seq < settings_.signals; ++seq) {
          co_await expect_signal(joiner, signal(lane, pairing, 0, seq));
          co_await expect_signal(creator, signal(lane, pairing, 1, seq));
        }
      } else {
        // Here a signal is read by the other side before the next is sent, so no more than one is
        // under way.
        for (int seq = 0; seq < settings_.signals; ++seq) {
          co_await send_text(*creator, signal(lane, pairing, 0, seq).dump());
          co_await expect_signal(joiner, signal(lane, pairing, 0, seq));
          co_await send_text(*joiner, signal(lane, pairing, 1, seq).dump());
          co_await expect_signal(creator, signal(lane, pairing, 1, seq));
        }
      }
      // The joiner stays connected while the creator closes, because peer-left has to reach it
      // over its open socket. The pairing is counted after both have closed.
      co_await creator->async_close(websocket::close_code::normal, net::use_awaitable);
      expect_type(co_await next_message(joiner, message_patience, "peer-left"), "peer-left", "the joiner");
      co_await joiner->async_close(websocket::close_code::normal, net::use_awaitable);
      ++result_.pairings;
      co_await pause(settings_.pair_pause);
    }
  }

  // --- a pair where one side floods and the other reads one message a second ---

  net::awaitable<void> slow_reader(std::size_t lane) {
    while (!stopping_) {
      auto flooder = std::make_shared<Socket>(io_);
      auto slow = std::make_shared<Socket>(io_);
      co_await pair_up(flooder, slow);
      // Shared with a detached coroutine that may still run after this round has moved on.
      auto left = std::make_shared<bool>(false);
      net::co_spawn(io_, watch_for_peer_left(flooder, left), net::detached);
      net::co_spawn(io_, read_slowly(slow), net::detached);
      // Spaces after a JSON value are valid, so the message stays a proper signal while 8000 bytes
      // longer, which fills the slow reader's backlog quickly and stays below the 64 KiB message
      // limit.
      const std::string big = signal(lane, 0, 0, 0).dump() + std::string(8000, ' ');
      auto began = Clock::now();
      while (!*left && !stopping_) {
        if (Clock::now() - began > 90s) throw std::runtime_error("a reader that fell behind was never dropped");
        co_await send_text(*flooder, big);
      }
      // The loop also ends when the run is stopping; that is not counted as a drop.
      if (*left) ++result_.slow_readers_dropped;
      beast::error_code ignored;
      // Closing both sockets makes the reads of the two detached coroutines fail, which ends them;
      // each holds its own reference, so the socket lives until then.
      beast::get_lowest_layer(*flooder).socket().close(ignored);
      beast::get_lowest_layer(*slow).socket().close(ignored);
      co_await pause(1s);
    }
  }

  // Runs beside the flood, whose coroutine is busy sending. Messages other than peer-left are
  // passed over, and a failed read sets left as well, so the flood loop ends either way.
  static net::awaitable<void> watch_for_peer_left(SocketPtr ws, std::shared_ptr<bool> left) {
    try {
      for (;;) {
        Json message = Json::parse(co_await read_text(*ws), nullptr, false);
        if (has_type(message, "peer-left")) break;
      }
    } catch (const std::exception&) {
    }
    *left = true;
  }

  // Takes one message of about 8 KB a second, far less than the flooder sends, so the rest piles
  // up on the way. Being cut off is the expected end, so errors are swallowed.
  static net::awaitable<void> read_slowly(SocketPtr ws) {
    try {
      for (;;) {
        co_await read_text(*ws);
        co_await pause(1s);
      }
    } catch (const std::exception&) {
    }
  }

  // --- clients that never read, so never answer the server's pings ---

  net::awaitable<void> silent(std::size_t lane) {
    // Spread over the idle timeout, so they do not all come and go at once.
    co_await pause(std::chrono::duration_cast<std::chrono::milliseconds>(settings_.idle_timeout) * lane /
                   std::max<std::size_t>(settings_.silent, 1));
    // With 50 clients, lane 25 gets here half an idle timeout after lane 0. Each round then takes
    // a new connection from its opening to its close by the server.
    while (!stopping_) {
      auto ws = std::make_shared<Socket>(io_);
      co_await open_socket(*ws, endpoint_);
      // Beast answers pings while a read is in progress; none is started here, so the pings go
      // unanswered. The 5 s on top give the server time to act on its own timeout.
      co_await pause(settings_.idle_timeout + 5s);
      // Reads the socket below the WebSocket layer, since a read through ws would find the waiting
      // pings and answer them.
      co_await expect_closed(beast::get_lowest_layer(*ws).socket(), "a client that never answered a ping");
      ++result_.silent_dropped;
    }
  }

  // Reads raw bytes until the server has closed the connection; fails if it has not within
  // close_patience.
  net::awaitable<void> expect_closed(tcp::socket& socket, const char* who) {
    // The handler holds a reference to the socket, which may be gone once this returns; done is
    // set before that, so a handler that runs late does not touch it.
    auto timed_out = std::make_shared<bool>(false);
    auto done = std::make_shared<bool>(false);
    net::steady_timer timer(io_, close_patience);
    timer.async_wait([&socket, timed_out, done](boost::system::error_code ec) {
      if (ec || *done) return;
      *timed_out = true;
      boost::system::error_code ignored;
      // Cancelling ends the pending read with an error, just as a close by the server does, so
      // timed_out is what tells the two apart.
      socket.cancel(ignored);
    });
    std::array<char, 4096> bytes{};
    boost::system::error_code ec;
    // An orderly end and a reset both count as closed. Bytes that come first, such as pings, a
    // close frame or an HTTP error reply, are thrown away.
    while (!ec) {
      co_await socket.async_read_some(net::buffer(bytes), net::redirect_error(net::use_awaitable, ec));
    }
    *done = true;
    timer.cancel();
    if (*timed_out)
      throw std::runtime_error(std::string(who) + " was still connected after " +
                               std::to_string(close_patience.count()) + " s");
  }

  // --- misbehaving clients, one of each kind every abuse_every ---

  net::awaitable<void> abuse() {
    for (std::uint64_t round = 0; !stopping_; ++round) {
      // Spawned rather than awaited: several of these clients wait seconds for the server to close
      // them, and rounds may overlap without delaying one another.
      spawn(oversized(), "an oversized message");
      spawn(malformed_frame(round), "a malformed frame");
      spawn(garbage_then_pair(), "bad messages before a pairing");
      spawn(bad_http(round), "a bad HTTP request");
      spawn(half_open(), "a connection that never sends");
      co_await pause(settings_.abuse_every);
    }
  }

  net::awaitable<void> oversized() {
    auto ws = std::make_shared<Socket>(io_);
    co_await open_socket(*ws, endpoint_);
    co_await send_text(*ws, std::string(oversized_message, 'x'));
    try {
      // The wait is meant to fail: being closed by the server surfaces here as an exception, and a
      // normal return means that the message was answered.
      co_await next_message(ws, close_patience, "the close of an oversized message");
    } catch (const std::runtime_error&) {
      // A timeout or a reply that is not a JSON object lands here too; neither leaves too_big as
      // the close reason, so both still fail the run.
      if (ws->reason().code != websocket::close_code::too_big)
        throw std::runtime_error("an oversized message was not refused with close code 1009");
      ++result_.oversized_refused;
      co_return;
    }
    throw std::runtime_error("an oversized message was answered");
  }

  net::awaitable<void> malformed_frame(std::uint64_t round) {
    auto ws = std::make_shared<Socket>(io_);
    co_await open_socket(*ws, endpoint_);
    // Written straight to the TCP socket after the WebSocket handshake, because Beast would not
    // build frames like these.
    auto& socket = beast::get_lowest_layer(*ws).socket();
    // Rounds walk through the six frames in turn: round 6 sends the first again, round 7 the
    // second.
    co_await net::async_write(socket, net::buffer(malformed_frames[round % malformed_frames.size()]),
                              net::use_awaitable);
    co_await expect_closed(socket, "a client that sent a malformed frame");
    ++result_.malformed_frames_refused;
  }

  net::awaitable<void> garbage_then_pair() {
    auto ws = std::make_shared<Socket>(io_);
    co_await open_socket(*ws, endpoint_);
    // The first five should get no reply. The last is a well-formed join of a room that does not
    // exist and should get one.
    for (const auto& text : garbage_messages) co_await send_text(*ws, text);
    ws->binary(true);
    // The length is given because the text starts with a zero byte, at which the string would
    // otherwise end.
    co_await ws->async_write(net::buffer(std::string("\x00\xff binary", 9)), net::use_awaitable);
    // As the first message read, this also shows that the earlier texts drew no reply: one would
    // turn up here and fail the comparison.
    Json error = co_await next_message(ws, message_patience, "the answer to a join of no room");
    if (error != unavailable())
      throw std::runtime_error("a join of no room was answered with " + error.dump().substr(0, 200));
    // The same socket must still be able to open a room, which shows that the bad messages left it
    // in working order.
    co_await send_text(*ws, std::string(R"({"type":"create"})"));
    expect_type(co_await next_message(ws, message_patience, "created after bad messages"), "created", "the client");
    co_await ws->async_close(websocket::close_code::normal, net::use_awaitable);
    ++result_.garbage_survived;
  }

  net::awaitable<void> bad_http(std::uint64_t round) {
    // A bare TCP socket, since these requests are sent in place of a WebSocket handshake.
    tcp::socket socket(io_);
    co_await socket.async_connect(endpoint_, net::use_awaitable);
    co_await net::async_write(socket, net::buffer(bad_requests[round % bad_requests.size()]), net::use_awaitable);
    co_await expect_closed(socket, "a client that sent a bad HTTP request");
    ++result_.bad_http_closed;
  }

  net::awaitable<void> half_open() {
    tcp::socket socket(io_);
    // Only the TCP connection is made; no byte follows, so closing it is up to the server.
    co_await socket.async_connect(endpoint_, net::use_awaitable);
    // The server's handshake time-out is 10 s; close_patience covers a little more.
    co_await expect_closed(socket, "a connection that never sent a request");
    ++result_.half_open_closed;
  }

  // Not owned: the caller keeps the server alive for the whole run.
  ServerUnderTest& server_;
  SoakSettings settings_;
  tcp::endpoint endpoint_;
  // Holds the idle sockets that have been started, open or not; its size is what open_next_idle
  // goes by.
  std::vector<SocketPtr> idle_;
  // Counts finished handshakes, so it trails idle_.size() while connections are opening.
  std::uint64_t idle_open_ = 0;
  Clock::time_point start_;
  bool stopping_ = false;
  // Empty while nothing has gone wrong.
  std::string failure_;
  SoakResult result_;
  // Last, so it goes first: coroutines still parked in it refer to the rest.
  net::io_context io_{1};
};

}  // namespace

// The temporary SoakRun lives until the result has been copied out, then goes together with the
// coroutines still parked in its io_context, so none is left running against the server.
SoakResult run_soak(ServerUnderTest& server, const SoakSettings& settings) { return SoakRun(server, settings).run(); }

}  // namespace korvel::bench
