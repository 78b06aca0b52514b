// The two bridges between the browser's VNC WebSocket and the machine's VNC
// server: to QEMU's plain VNC port (bytes in binary messages) or to QEMU's
// own VNC WebSocket listener (messages relayed as they are). Either runs on
// one strand of ioc, which must be the executor of the request's connection
// (the HTTP server's); the request's thread returns once the bridge runs.
#pragma once

#include <cstdint>

#include <boost/asio/io_context.hpp>

#include "internal/api/transport.h"

namespace api {

// The largest piece of the VNC stream sent as one message.
inline constexpr size_t kVNCReadSize = 65536;
// The largest browser message either bridge takes: a bigger one is refused
// from its frame header with close code 1009, so that a connection never
// holds more of a client's data (input events are a few bytes).
inline constexpr size_t kVNCBrowserMessageMax = 1 << 20;

// Dials 127.0.0.1:port (5 s, bound to the request), answering 502 "dial VNC
// TCP target 127.0.0.1:port: <cause>" on failure, then upgrades the request
// and pumps both ways: what VNC sends goes to the browser at once, in
// binary messages of at most kVNCReadSize bytes (what one read from VNC
// brings, up to four messages' worth, is cut into messages in order); each
// non-empty browser message (of at most kVNCBrowserMessageMax bytes) is
// written whole to VNC. When VNC ends the
// browser gets everything VNC sent, then close code 1000 (end of stream) or
// 1011 (error).
void proxyWSBridgeToVNCTCP(boost::asio::io_context& ioc, ResponseWriter& w, Request& r, int64_t port);

// Opens ws://127.0.0.1:port/ (5 s, bound to the request) offering exactly the
// browser's subprotocols, answering 502 "dial QEMU websocket target
// ws://127.0.0.1:port/: <cause>" on failure, then upgrades the request with
// QEMU's choice of subprotocol when the browser offered it, and relays
// messages both ways with their type kept (the browser's of at most
// kVNCBrowserMessageMax bytes). When QEMU ends the browser gets
// close code 1000 (closed or end of stream) or 1011 (error).
void proxyWSBridgeToQEMUWebsocket(boost::asio::io_context& ioc, ResponseWriter& w, Request& r, int64_t port);

// Whether the TCP bridges opened from now on move a busy screen from VNC's
// socket to the browser's with splice(2) (the default) or copy it through
// their buffers, as they do where the pipes cannot be had. For tests of
// either way.
void setVNCBulkSplice(bool on);

}  // namespace api
