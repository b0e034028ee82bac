/*
 * Carries out one HTTP exchange as a coroutine while the calling thread blocks. fetch() parses the
 * URL, queues run() on an io_context of its own and drives that context until no work is left. The
 * deadline timer and the cancel hook both end the exchange the same way: they set a flag and abort
 * the I/O, which makes the pending operation in run() fail. fetch() then uses the flags to tell a
 * cancellation or a timeout from a plain network error.
 */
#include "agentmcp/httpclient.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <limits>

#include "base/text.h"

namespace tolvane::agentmcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Target {
  std::string host;  // for the resolver, without brackets
  std::string port;
  std::string hostHeader;
  std::string path;  // origin-form request target
};

base::Result<Target> parseURL(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) {
    // A relative URL (an empty base) has no scheme at all.
    if (url.find("://") == std::string::npos) return base::Error("unsupported protocol scheme \"\"");
    return base::Error(u.error().message());
  }
  std::string scheme{u->scheme()};
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http") return base::Error("unsupported protocol scheme " + base::quote(scheme));
  Target t;
  t.host = std::string(u->host_address());
  if (t.host.empty()) return base::Error("no Host in request URL");
  t.port = u->has_port() ? std::string(u->port()) : "80";
  t.hostHeader = std::string(u->encoded_host_and_port());
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

// "GET" -> "Get", as request errors name the method.
std::string methodWord(const std::string& m) {
  std::string w;
  for (size_t i = 0; i < m.size(); ++i) {
    auto c = static_cast<unsigned char>(m[i]);
    w += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return w;
}

// Everything one exchange touches; used only on the thread that runs `ioc`.
struct Exchange {
  asio::io_context ioc{1};
  tcp::resolver resolver{ioc};
  beast::tcp_stream stream{ioc};
  asio::steady_timer timer{ioc};
  bool timedOut = false;
  bool canceled = false;
  // Covers either phase, since the caller does not know whether run() is resolving or already
  // using the socket.
  void abort() {
    resolver.cancel();
    stream.close();
  }
};

asio::awaitable<void> run(Exchange& x, const Target& t, const HTTPRequest& in, HTTPReply& out, beast::error_code& failed) {
  beast::error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  // Every way out of run() must stop the timer: while it is pending, ioc.run() still has work and
  // would block fetch() until the timeout.
  auto done = [&] { x.timer.cancel(); };

  auto endpoints = co_await x.resolver.async_resolve(t.host, t.port, tok);
  if (ec) {
    failed = ec;
    done();
    co_return;
  }
  co_await x.stream.async_connect(endpoints, tok);
  if (ec) {
    failed = ec;
    done();
    co_return;
  }

  http::request<http::string_body> req;
  req.method_string(in.method);
  req.target(t.path);
  req.version(11);
  req.set(http::field::host, t.hostHeader);
  req.set(http::field::user_agent, "tolvane-mcp");
  // Set after the defaults, so a caller's Host or User-Agent replaces them. A name given twice
  // keeps its last value.
  for (const auto& [k, v] : in.headers) req.set(k, v);
  if (in.body) req.body() = *in.body;
  req.prepare_payload();
  co_await http::async_write(x.stream, req, tok);
  if (ec) {
    failed = ec;
    done();
    co_return;
  }

  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  // Lifts the parser's own limit, which would turn a long answer into an error; the loop below
  // cuts the body at maxBody instead.
  parser.body_limit((std::numeric_limits<std::uint64_t>::max)());
  co_await http::async_read_header(x.stream, buf, parser, tok);
  if (ec) {
    failed = ec;
    done();
    co_return;
  }
  out.status = static_cast<int>(parser.get().result_int());

  static constexpr size_t chunk = 64 * 1024;
  std::string tmp(chunk, '\0');
  while (!parser.is_done() && out.body.size() < in.maxBody) {
    parser.get().body().data = tmp.data();
    parser.get().body().size = tmp.size();
    co_await http::async_read(x.stream, buf, parser, tok);
    // need_buffer only says that tmp is full and more body follows, so it is not a failure.
    if (ec == http::error::need_buffer) ec = {};
    // After the read, body().size is the space left in tmp. With maxBody 100000 and a longer
    // answer, a full first round keeps 65536 bytes, a second one 34464, and the loop ends.
    size_t n = tmp.size() - parser.get().body().size;
    out.body.append(tmp.data(), std::min(n, in.maxBody - out.body.size()));
    if (ec) break;  // what arrived before a broken read still counts
  }
  done();
}

}  // namespace

base::Result<HTTPReply> fetch(Context& ctx, const HTTPRequest& in) {
  auto describe = [&](const std::string& why) {
    return base::Error(methodWord(in.method) + " " + base::quote(in.url) + ": " + why);
  };
  auto target = parseURL(in.url);
  if (!target) return describe(target.error().text());

  Exchange x;
  HTTPReply reply;
  beast::error_code failed;
  x.timer.expires_after(in.timeout);
  x.timer.async_wait([&](beast::error_code ec) {
    if (ec) return;
    x.timedOut = true;
    x.abort();
  });
  asio::co_spawn(x.ioc, run(x, *target, in, reply, failed), [](std::exception_ptr) {});
  {
    // The hook runs on the cancelling thread, so it only posts; x itself is touched on the thread
    // in run(). If the context is already cancelled, the hook fires at once and the abort waits in
    // the queue. The scope removes the hook before x is destroyed, so no later cancel can post to
    // a dead io_context.
    CancelHook hook(ctx, [&] {
      asio::post(x.ioc, [&] {
        x.canceled = true;
        x.abort();
      });
    });
    x.ioc.run();
  }
  // Checked before the flags: once the head has arrived, a timeout or cancellation during the body
  // still returns the partial reply. If both flags are set, cancellation wins.
  if (!failed) return reply;
  if (x.canceled) return base::Error::wrap(methodWord(in.method) + " " + base::quote(in.url), base::Error::of(ErrCanceled));
  if (x.timedOut) return base::Error::wrap(methodWord(in.method) + " " + base::quote(in.url), base::Error::of(ErrDeadline));
  return describe(failed.message());
}

}  // namespace tolvane::agentmcp
