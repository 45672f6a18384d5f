/*
 * kstWebSockets.js - browser client for a kstWebSockets server.
 *
 *   var socket = new kstWebSocket("ws://host:port/path", {
 *     protocol: "chat",          // optional subprotocol
 *     user: "name",              // optional, sent through /kst/auth/url/
 *     password: "secret",
 *     transport: "auto"          // "auto", "websocket" or "sse"
 *   });
 *   socket.onconnect = function () {};
 *   socket.onmessage = function (data, binary) {};  // text, or an ArrayBuffer
 *   socket.onclose = function (code, reason) {};
 *   socket.onerror = function (error) {};
 *   socket.send("text");
 *   socket.close();
 *
 * The WebSocket of the browser is used when there is one. Otherwise the
 * server's messages come as Server-Sent Events and the page's own messages go
 * as XHR posts to /kst/xhr/ + the connection's id.
 */
(function (global) {
  "use strict";

  var AUTH_PATH = "/kst/auth/url/";
  var XHR_PATH = "/kst/xhr/";

  function httpBase(url) {
    return url.replace(/^ws(s?):\/\//i, "http$1://");
  }

  function withCredentials(url, user, password) {
    if (!user) return url;
    var m = /^([a-z]+:\/\/[^\/?#]+)([^?#]*)(.*)$/i.exec(url);
    if (!m) return url;
    var path = m[2].replace(/\/+$/, "");
    return m[1] + path + AUTH_PATH + encodeURIComponent(user) + "/" +
      encodeURIComponent(password || "") + m[3];
  }

  function origin(url) {
    var m = /^([a-z]+:\/\/[^\/?#]+)/i.exec(url);
    return m ? m[1] : "";
  }

  function base64ToBuffer(text) {
    var raw = global.atob(text), bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes.buffer;
  }

  function kstWebSocket(url, options) {
    this.url = url;
    this.options = options || {};
    this.transport = "";
    this.guid = "";
    this.connected = false;
    this.onconnect = null;
    this.onmessage = null;
    this.onclose = null;
    this.onerror = null;
    var wanted = this.options.transport || "auto";
    if (wanted !== "sse" && typeof global.WebSocket === "function") this._openWebSocket();
    else if (typeof global.EventSource === "function") this._openEventSource();
    else {
      var self = this;
      setTimeout(function () {
        self._fire("onerror", new Error("neither WebSocket nor EventSource is available"));
        self._fire("onclose", 1006, "");
      }, 0);
    }
  }

  kstWebSocket.prototype._fire = function (name) {
    var handler = this[name];
    if (typeof handler === "function") handler.apply(this, Array.prototype.slice.call(arguments, 1));
  };

  kstWebSocket.prototype._closed = function (code, reason) {
    if (this.transport === "") return;
    this.transport = "";
    this.connected = false;
    this._fire("onclose", code, reason || "");
  };

  kstWebSocket.prototype._openWebSocket = function () {
    var self = this, o = this.options;
    var target = withCredentials(this.url, o.user, o.password);
    var ws = o.protocol ? new global.WebSocket(target, o.protocol) : new global.WebSocket(target);
    ws.binaryType = "arraybuffer";
    this.transport = "websocket";
    this._ws = ws;
    ws.onopen = function () {
      self.connected = true;
      self._fire("onconnect");
    };
    ws.onmessage = function (e) {
      self._fire("onmessage", e.data, typeof e.data !== "string");
    };
    ws.onerror = function () {
      self._fire("onerror", new Error("WebSocket error"));
    };
    ws.onclose = function (e) {
      self._closed(e.code, e.reason);
    };
  };

  kstWebSocket.prototype._openEventSource = function () {
    var self = this, o = this.options;
    var target = withCredentials(httpBase(this.url), o.user, o.password);
    var es = new global.EventSource(target);
    this.transport = "sse";
    this._es = es;
    var duplicate = false;
    es.onmessage = function (e) {
      // The server's first two events carry the connection's id.
      if (!self.guid) {
        self.guid = e.data;
        self.connected = true;
        self._fire("onconnect");
        return;
      }
      if (!duplicate && e.data === self.guid) {
        duplicate = true;
        return;
      }
      self._fire("onmessage", e.data, false);
    };
    es.addEventListener("binary", function (e) {
      self._fire("onmessage", base64ToBuffer(e.data), true);
    });
    es.onerror = function () {
      // No reconnection: a new stream would be a new connection.
      es.close();
      if (!self.connected) self._fire("onerror", new Error("event stream failed"));
      self._closed(1006, "");
    };
  };

  kstWebSocket.prototype.send = function (text) {
    if (!this.connected) throw new Error("not connected");
    if (this.transport === "websocket") {
      this._ws.send(text);
      return;
    }
    var self = this, xhr = new global.XMLHttpRequest();
    xhr.open("POST", origin(httpBase(this.url)) + XHR_PATH + this.guid, true);
    xhr.setRequestHeader("Content-Type", "text/plain; charset=utf-8");
    xhr.onerror = function () {
      self._fire("onerror", new Error("message not delivered"));
    };
    xhr.send(String(text));
  };

  kstWebSocket.prototype.close = function () {
    if (this.transport === "websocket") this._ws.close(1000);
    else if (this.transport === "sse") {
      this._es.close();
      this._closed(1000, "");
    }
  };

  global.kstWebSocket = kstWebSocket;
})(window);
