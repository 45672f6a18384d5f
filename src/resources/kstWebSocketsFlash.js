/*
 * kstWebSocketsFlash.js - embeds the Flash bridge (WebSocketMain.swf from
 * this server) for browsers that have Flash but no WebSocket. The bridge asks
 * the server for its policy on the same port, then talks WebSocket itself.
 */
(function (global) {
  "use strict";
  var SWF = "http{%ssl%}://{%host%}:{%port%}/WebSocketMain.swf";

  function hasFlash() {
    var types = global.navigator && global.navigator.mimeTypes;
    return !!(types && types["application/x-shockwave-flash"]);
  }

  global.kstWebSocketsFlash = {
    swf: SWF,
    available: function () {
      return typeof global.WebSocket !== "function" && hasFlash();
    },
    embed: function (parent) {
      if (!this.available()) return null;
      var object = global.document.createElement("object");
      object.type = "application/x-shockwave-flash";
      object.data = SWF;
      object.width = 1;
      object.height = 1;
      var param = global.document.createElement("param");
      param.name = "allowScriptAccess";
      param.value = "always";
      object.appendChild(param);
      (parent || global.document.body).appendChild(object);
      return object;
    }
  };
})(window);
