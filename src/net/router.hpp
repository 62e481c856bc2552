#pragma once
// HTTP router: an engine with a middleware chain, route groups, ":name" path parameters and a
// request context handed to every handler. The transport lives in net/server.hpp; nothing here
// depends on it, so the router can be driven directly with a Context built by hand.
#include "util/context.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

// A sink for whole lines of diagnostic output (one call per line).
using Writer = std::function<void(std::string_view)>;

Writer StdoutWriter();
Writer StderrWriter();

// Router-wide settings, for engines made without settings of their own (New()). Set them before
// such engines are created: an engine and its middleware capture the writers when they are
// made.
enum class Mode { Debug, Release };
void SetMode(Mode mode);
Mode GetMode();
bool IsDebugging();
// Where the request logger and the debug output go (standard output by default).
void SetDefaultWriter(Writer w);
Writer DefaultWriter();
// Where crash reports of the recovery middleware go (standard error by default).
void SetDefaultErrorWriter(Writer w);
Writer DefaultErrorWriter();

using HeaderField = std::pair<std::string, std::string>;

struct Request {
  std::string method;
  std::string path;      // decoded path, without the query
  std::string rawQuery;  // text after '?', undecoded
  std::vector<HeaderField> headers;
  std::string body;
  std::string remoteAddr;  // "ip:port" of the peer
};

struct Response {
  int status = 200;
  std::vector<HeaderField> headers;
  std::string body;
};

struct PathParam {
  std::string key;
  std::string value;
};

inline constexpr std::string_view kContentTypeJSON = "application/json; charset=utf-8";
inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

// The request context: the request, its path parameters, a cancellation context that ends
// when the connection's base context ends or the request is over, and the response being built.
// The response is sent once the handler chain has returned.
class Context {
 public:
  Context(Request req, util::Context ctx);

  const std::string& Method() const { return req_.method; }
  const std::string& Path() const { return req_.path; }
  const std::string& RawQuery() const { return req_.rawQuery; }
  // The matched route pattern, e.g. "/api/admin/balance/:tokenType"; empty when none matched.
  const std::string& FullPath() const { return fullPath_; }
  const std::vector<HeaderField>& Headers() const { return req_.headers; }
  // First request header of that name (case-insensitive); empty when absent.
  std::string GetHeader(std::string_view name) const;
  const std::string& Body() const { return req_.body; }
  const std::string& RemoteAddr() const { return req_.remoteAddr; }
  // The peer's address without the port.
  std::string ClientIP() const;
  // Value of the path parameter, empty when the route has none of that name.
  std::string Param(std::string_view key) const;
  const std::vector<PathParam>& Params() const { return params_; }
  const util::Context& Ctx() const { return ctx_; }

  // Response.
  void Status(int code) { res_.status = code; }
  int StatusCode() const { return res_.status; }
  // Sets a response header, replacing one of the same name.
  void Header(std::string_view name, std::string_view value);
  void Data(int code, std::string_view contentType, std::string body);
  void String(int code, std::string text) { Data(code, kContentTypeText, std::move(text)); }
  // json is already-encoded JSON text.
  void JSON(int code, std::string json) { Data(code, kContentTypeJSON, std::move(json)); }
  // True once a body writer has been called.
  bool Written() const { return written_; }
  const Response& GetResponse() const { return res_; }
  // Drops any body and headers written so far (the status stays).
  void ResetResponse();

  // Middleware flow: run the rest of the chain now; stop the chain after the current handler.
  void Next();
  void Abort();
  void AbortWithStatus(int code);
  bool IsAborted() const;

 private:
  friend class Engine;
  Request req_;
  util::Context ctx_;
  Response res_;
  bool written_ = false;
  std::string fullPath_;
  std::vector<PathParam> params_;
  const HandlersChain* handlers_ = nullptr;
  size_t index_ = 0;
};

class Engine;

// A set of routes sharing a path prefix and middleware.
class RouterGroup {
 public:
  // Appends middleware; it applies to routes registered afterwards.
  RouterGroup& Use(HandlerFunc middleware);
  RouterGroup Group(std::string_view relativePath, HandlersChain middleware = {});
  const std::string& BasePath() const { return basePath_; }

  // Registers the route; registering the same method and path twice ends the process.
  void Handle(std::string_view method, std::string_view relativePath, HandlerFunc handler);
  void GET(std::string_view path, HandlerFunc h) { Handle("GET", path, std::move(h)); }
  void POST(std::string_view path, HandlerFunc h) { Handle("POST", path, std::move(h)); }
  void PUT(std::string_view path, HandlerFunc h) { Handle("PUT", path, std::move(h)); }
  void DELETE(std::string_view path, HandlerFunc h) { Handle("DELETE", path, std::move(h)); }

 protected:
  RouterGroup(Engine* engine, std::string basePath, HandlersChain handlers)
      : engine_(engine), basePath_(std::move(basePath)), handlers_(std::move(handlers)) {}
  Engine* engine_;
  std::string basePath_;
  HandlersChain handlers_;
};

// Anything that answers requests; the server calls it once per request, on the connection's
// thread, concurrently for different connections.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(Context& c) = 0;
};

// The root group and the route table. Requests matching no route run the engine's middleware
// and get 404 "404 page not found". Routes are registered before serving starts.
// An engine's own settings: its mode, where its request logger and debug output go (standard
// output when empty) and where crash reports go (standard error when empty).
struct EngineOptions {
  Mode mode = Mode::Debug;
  Writer out;
  Writer err;
};

class Engine : public RouterGroup, public Handler {
 public:
  // With the router-wide settings.
  Engine();
  explicit Engine(EngineOptions options);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void ServeHTTP(Context& c) override;

  // The engine's writers, for its request logger and recovery middleware.
  const Writer& Out() const { return out_; }
  // Every registered route as (method, pattern), in the order registered: whether through a
  // group or on the engine itself, a route served is a route listed.
  std::vector<std::pair<std::string, std::string>> Routes() const;
  const Writer& Err() const { return err_; }

 private:
  friend class RouterGroup;
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;  // ":name" for a parameter
    HandlersChain handlers;
  };
  void addRoute(std::string method, std::string pattern, HandlersChain handlers);
  std::vector<Route> routes_;
  Mode mode_;
  Writer out_;
  Writer err_;
};

// A fresh engine without middleware: with the router-wide settings, or with options.
std::shared_ptr<Engine> New();
std::shared_ptr<Engine> New(EngineOptions options);

// Request logger: one line per request (time, status, latency, client address, method, path).
HandlerFunc Logger();
HandlerFunc LoggerWithWriter(Writer w);
// Crash recovery: a handler that throws is answered 500 and reported to the error writer.
HandlerFunc Recovery();
HandlerFunc RecoveryWithWriter(Writer w);

}  // namespace net
