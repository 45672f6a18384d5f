/*
 * kstWebSocketsEventSource.js - a small EventSource for browsers without one.
 * Reads the event stream through an XHR whose text grows as bytes arrive.
 * Installs itself only when the browser has no EventSource.
 */
(function (global) {
  "use strict";
  if (typeof global.EventSource === "function") return;

  function EventSource(url) {
    this.url = url;
    this.readyState = 0;
    this.onopen = null;
    this.onmessage = null;
    this.onerror = null;
    this._listeners = {};
    this._open();
  }
  EventSource.CONNECTING = 0;
  EventSource.OPEN = 1;
  EventSource.CLOSED = 2;

  EventSource.prototype.addEventListener = function (type, fn) {
    (this._listeners[type] = this._listeners[type] || []).push(fn);
  };

  EventSource.prototype._dispatch = function (type, data) {
    var event = { type: type, data: data, target: this };
    var handler = this["on" + type];
    if (typeof handler === "function") handler.call(this, event);
    var list = this._listeners[type] || [];
    for (var i = 0; i < list.length; i++) list[i].call(this, event);
  };

  EventSource.prototype._open = function () {
    var self = this, xhr = new global.XMLHttpRequest(), seen = 0, pending = "";
    var eventType = "", data = [];
    this._xhr = xhr;
    xhr.open("GET", this.url, true);
    xhr.setRequestHeader("Accept", "text/event-stream");
    xhr.setRequestHeader("Cache-Control", "no-cache");
    function line(text) {
      if (text === "") {
        if (data.length) self._dispatch(eventType || "message", data.join("\n"));
        eventType = "";
        data = [];
        return;
      }
      var colon = text.indexOf(":");
      if (colon === 0) return;
      var field = colon < 0 ? text : text.slice(0, colon);
      var value = colon < 0 ? "" : text.slice(colon + 1).replace(/^ /, "");
      if (field === "data") data.push(value);
      else if (field === "event") eventType = value;
    }
    xhr.onreadystatechange = function () {
      if (xhr.readyState >= 3 && self.readyState === 0 && xhr.status === 200) {
        self.readyState = 1;
        self._dispatch("open");
      }
      if (xhr.readyState >= 3) {
        pending += xhr.responseText.slice(seen);
        seen = xhr.responseText.length;
        var parts = pending.split(/\r\n|\r|\n/);
        pending = parts.pop();
        for (var i = 0; i < parts.length; i++) line(parts[i]);
      }
      if (xhr.readyState === 4 && self.readyState !== 2) {
        self.readyState = 2;
        self._dispatch("error");
      }
    };
    xhr.send();
  };

  EventSource.prototype.close = function () {
    this.readyState = 2;
    if (this._xhr) this._xhr.abort();
  };

  global.EventSource = EventSource;
})(window);
