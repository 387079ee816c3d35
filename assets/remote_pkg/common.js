// Shared by both pages: the bridge, preferences under "remote.", texts in two languages.
var GP = window.glimmerPane || {};
var zh = GP.lang === 'zh';
function t(zhText, enText) { return zh ? zhText : enText; }
function native(request) {
  if (!window.gpNative) return Promise.resolve({ ok: false, error: 'no bridge' });
  return window.gpNative(request);
}
function log() { console.log(Array.prototype.join.call(arguments, ' ')); }
async function pref(key) { var r = await native({ oper: 'prefs', key: key }); return r && r.ok ? r.value : null; }
function setPref(key, value) { return native({ oper: 'prefs', op: 'set', key: key, value: value }); }
function delPref(key) { return native({ oper: 'prefs', op: 'del', key: key }); }
function el(id) { return document.getElementById(id); }
function esc(text) {
  return String(text).replace(/[&<>"']/g, function (c) {
    return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
  });
}
// An HTTP exchange through the Console (no page origin limits); the body parsed as JSON when it is.
async function httpJson(url, timeout) {
  var r = await native({ oper: 'http', url: url, timeout: timeout || 3 });
  if (!r.ok || r.status !== 200) return null;
  try { return JSON.parse(r.body); } catch (e) { return null; }
}
window.gpSetLang = function (lang) { zh = lang === 'zh'; if (window.render) window.render(); };
