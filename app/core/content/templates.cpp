/*
 * Builds whole HTML pages from a type name and JSON parameters, and packs both into a key that can
 * be split again. tplHtml() picks the builder by type; the builder reads its parameters through
 * small helpers that supply fallbacks, then joins _head() with its own markup. The image, document
 * and text pages embed their parameters as JSON and listen for the window event glimmerpane, whose
 * detail holds cmd, value and delta, so a shown page can change without being rebuilt. Escaping
 * depends on the place: _escHtml() for element text, _escAttr() for attributes, _jsJson() for
 * scripts.
 */
#include "core/content/templates.h"

#include <cmath>

#include "base/coerce.h"
#include "base/failure.h"
#include "l10n/s.h"

// A missing key yields a shared null value, so callers test is_null() without a pointer check and
// treat an absent key like an explicit null. The reference may lie inside params, so it must not
// be kept longer than they are.
const Json &_member(const Json &params, const char *key)
{
    static const Json none;
    const Json *m = jsonMember(params, key);
    return m ? *m : none;
}

// The language is read at the moment of the call, so a page keeps the language it was built in.
QString _zhOrEn(const char *chinese, const char *english)
{
    return S::zh() ? QString::fromUtf8(chinese) : QString::fromUtf8(english);
}

// A string is taken raw, since its JSON text would carry quotes into the src attribute. A missing
// or null url becomes empty, and any other JSON type is given as its JSON text.
QString _urlText(const Json &params)
{
    const Json &url = _member(params, "url");
    if (url.is_string())
        return qstr(url);
    if (url.is_null())
        return {};
    return jsonText(url);
}

// The fallback stands in whenever coerceDouble() yields no number, not just for a missing key.
// Ranges are not checked here.
double _numParam(const Json &params, const char *key, double fallback)
{
    return coerceDouble(_member(params, key)).value_or(fallback);
}

// Only a missing or null value takes the fallback. A number or an object is turned into its JSON
// text instead, so a title of 5 becomes the text 5.
QString _textParam(const Json &params, const char *key, const QString &fallback)
{
    const Json &v = _member(params, key);
    if (v.is_null())
        return fallback;
    if (v.is_string())
        return qstr(v);
    return jsonText(v);
}

// Switching off needs a real JSON false. A missing key, null, 0 and the string "false" all count
// as on, whereas tplBool() gives false for the last two.
bool _onUnlessFalse(const Json &params, const char *key)
{
    const Json &v = _member(params, key);
    return !(v.is_boolean() && !v.get<bool>());
}

// The fallback serves null alone. Otherwise true needs a JSON true, a value that coerces to
// exactly 1, or the string on or true in any letter case, so 2 and "yes" give false even when the
// fallback is true.
bool tplBool(const Json &value, bool fallback)
{
    if (value.is_null())
        return fallback;
    if (value.is_boolean())
        return value.get<bool>();
    // This comes before the string test so that a string which coerceDouble() reads as 1 counts as
    // true as well.
    if (const auto n = coerceDouble(value); n && *n == 1.0)
        return true;
    if (!value.is_string())
        return false;
    const QString t = qstr(value).toLower();
    return t == QStringLiteral("on") || t == QStringLiteral("true");
}

namespace {
const QString kContentScheme = QStringLiteral("tpl://");
}

// The type must hold no slash, because splitContentKey() cuts at the first one after the scheme.
// The params are written as JSON text, so two keys match only if that text is the same.
QString contentKey(const QString &type, const Json &params)
{
    return kContentScheme + type + QLatin1Char('/') + jsonText(params);
}

std::optional<ContentKeyParts> splitContentKey(const QString &key)
{
    if (!key.startsWith(kContentScheme))
        return std::nullopt;
    const qsizetype slash = key.indexOf(QLatin1Char('/'), kContentScheme.size());
    if (slash < 0)
        return std::nullopt;
    return ContentKeyParts{key.mid(kContentScheme.size(), slash - kContentScheme.size()), key.mid(slash + 1)};
}

// Accepts a key whose type is known and whose params parse to a JSON object, so an array or broken
// JSON is refused. Single parameters such as url are not looked at.
bool isPageKey(const QString &url)
{
    // These are the names tplHtml() handles. One added here alone would pass this test and then
    // make tplHtml() throw.
    static const QStringList types{QStringLiteral("image"), QStringLiteral("document"), QStringLiteral("video"),
                                   QStringLiteral("audio"), QStringLiteral("text"),     QStringLiteral("custom"),
                                   QStringLiteral("agent")};
    const std::optional<ContentKeyParts> parts = splitContentKey(url);
    if (!parts || !types.contains(parts->type))
        return false;
    const std::optional<Json> params = parseJson(parts->params);
    return params && params->is_object();
}

QString _escHtml(const QString &text)
{
    QString out = text;
    // The ampersand must go first. Replaced last, it would also hit the entities just written, and
    // < would end up as &amp;lt; instead of &lt;.
    out.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    out.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    out.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    return out;
}

// Quotes are replaced after _escHtml() has run, so the ampersands of their entities are not
// escaped a second time. Both kinds are covered, so the result fits an attribute delimited by
// either.
QString _escAttr(const QString &text)
{
    QString out = _escHtml(text);
    out.replace(QLatin1Char('"'), QStringLiteral("&quot;"));
    out.replace(QLatin1Char('\''), QStringLiteral("&#39;"));
    return out;
}

QString _jsJson(const Json &value)
{
    QString out = jsonText(value);
    out.replace(QLatin1Char('<'), QStringLiteral("\\u003c"));
    out.replace(QLatin1Char('>'), QStringLiteral("\\u003e"));
    out.replace(QLatin1Char('&'), QStringLiteral("\\u0026"));
    return out;
}

// Leaves the body open: the builder appends its markup and must write the closing tags. The body
// starts as a black, full-window flex box that centres its content and hides overflow.
QString _head(const QString &title)
{
    return QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
                          "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>")
           + _escHtml(title)
           + QStringLiteral("</title><style>html,body{margin:0;padding:0;width:100%;height:100%;overflow:hidden;"
                            "background:#000;color:#fff;font-family:sans-serif;}"
                            "body{display:flex;align-items:center;justify-content:center;box-sizing:border-box;}"
                            "::-webkit-scrollbar{display:none;}*{scrollbar-width:none;}</style></head><body>");
}

// The block is built hidden under the id e, and _err() from _errScript() reveals it, so a page
// needs both. Message and url are escaped here, so callers pass them raw.
QString tplErrorBlock(const QString &message, const QString &url)
{
    return QStringLiteral(
               "<div id=\"e\" style=\"display:none;flex-direction:column;align-items:center;justify-content:center;"
               "width:80%;text-align:center\">"
               "<svg width=\"56\" height=\"56\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"#555\" "
               "stroke-width=\"1.5\">"
               "<rect x=\"3\" y=\"4\" width=\"18\" height=\"16\" rx=\"2\"/><circle cx=\"9\" cy=\"10\" r=\"2\"/>"
               "<path d=\"M3 18l6-6 4 4 3-3 5 5\"/></svg>"
               "<div style=\"font-size:14px;color:#888;margin-top:12px\">")
           + _escHtml(message)
           + QStringLiteral("</div><div style=\"font-size:11px;color:#555;margin-top:6px;word-break:break-all\">")
           + _escHtml(url) + QStringLiteral("</div></div>");
}

// Defines _err() as a global, which both the image script and the document module can reach. It
// hides the element it is given, there the page's wrapper, and shows the error block; an element
// that does not exist is passed over.
QString _errScript()
{
    return QStringLiteral("<script>function _err(el){if(el)el.style.display='none';var e=document.getElementById('e');"
                          "if(e)e.style.display='flex';}</script>");
}

// Type names are matched exactly, letter case included. An unknown one throws FormatError instead
// of giving an empty page, so a caller with an unchecked key has to test it with isPageKey() or
// catch the error.
QString tplHtml(const QString &type, const Json &params)
{
    if (type == QStringLiteral("image"))
        return _image(params);
    if (type == QStringLiteral("document"))
        return _document(params);
    if (type == QStringLiteral("video"))
        return _video(params);
    if (type == QStringLiteral("audio"))
        return _audio(params);
    if (type == QStringLiteral("text"))
        return _text(params);
    if (type == QStringLiteral("custom"))
        return _custom(params);
    if (type == QStringLiteral("agent"))
        return agentTplHtml(params);
    throw FormatError(QStringLiteral("unknown tpl type: ") + type);
}

// A drag or pan command moves the wrapper, except with the fit cover, where it shifts
// object-position within 0 to 100 percent and so stops at the picture's edge. The commands fit and
// reset both go through applyFit(), which also puts zoom and pan back to their starting values.
// Transitions are off while a drag or touch lasts, so that the picture follows the pointer at
// once.
QString _image(const Json &params)
{
    const QString url = _urlText(params);
    // A braced list of pairs that each begin with a string becomes a JSON object. The pans are
    // percentages of the window, because the wrapper they move fills it.
    const Json config = {{"fit", _textParam(params, "fit", QStringLiteral("contain")).toStdString()},
                         {"zoom", _numParam(params, "zoom", 1)},
                         {"panx", _numParam(params, "panx", 0)},
                         {"pany", _numParam(params, "pany", 0)}};
    // Zooming by wheel or pinch keeps the point under the cursor or between the fingers in place.
    // With f as new scale over old, the pan becomes (px-50)*(1-f)+f*pan. At scale 1, pan 0 and a
    // cursor at 75%, one step in gives f = 1.1 and a pan of -2.5; the point 25 from the centre
    // moves to 27.5 - 2.5, which is 25 again. A pinch computes from the scale and pan saved at its
    // start, so errors do not add up from move to move.
    return _head(QStringLiteral("image"))
           + QStringLiteral("<div id=\"w\" style=\"position:fixed;left:0;top:0;width:100%;height:100%;display:flex;"
                            "align-items:center;justify-content:center;transform-origin:50% 50%;touch-action:none\">"
                            "<img id=\"i\" draggable=\"false\" alt=\"\" src=\"")
           + _escAttr(url) + QStringLiteral("\"></div>")
           + tplErrorBlock(_zhOrEn("图片加载失败", "Image failed to load"), url) + _errScript()
           + QStringLiteral("<script>(function(){var C=") + _jsJson(config) + QStringLiteral(R"JS(;
var w=document.getElementById('w'),i=document.getElementById('i');
var TW='transform .3s',TI='object-position .3s';
w.style.transition=TW;i.style.transition=TI;
var t0={s:C.zoom,x:C.panx,y:C.pany},t={s:t0.s,x:t0.x,y:t0.y},p={x:50,y:50},fit0=C.fit,fit=fit0;
function clamp(v,a,b){return Math.min(b,Math.max(a,v));}
function paint(){w.style.transform='translate('+t.x+'%, '+t.y+'%) scale('+t.s+')';i.style.objectPosition=p.x+'% '+p.y+'%';}
function applyFit(f){fit=f;t={s:t0.s,x:t0.x,y:t0.y};p={x:50,y:50};var s=i.style;
if(f==='cover'||f==='fill'){s.width='100vw';s.height='100vh';s.maxWidth='none';s.maxHeight='none';s.objectFit=f;}
else if(f==='none'||f==='original'){s.width='auto';s.height='auto';s.maxWidth='none';s.maxHeight='none';s.objectFit='none';}
else{s.width='auto';s.height='auto';s.maxWidth='100vw';s.maxHeight='100vh';s.objectFit=(f==='scale-down'?'scale-down':'contain');}
paint();}
function move(dx,dy){if(fit==='cover'){p.x=clamp(p.x-dx,0,100);p.y=clamp(p.y-dy,0,100);}else{t.x+=dx;t.y+=dy;}paint();}
function still(){w.style.transition='none';i.style.transition='none';}
function smooth(){w.style.transition=TW;i.style.transition=TI;}
i.addEventListener('error',function(){_err(w);});
window.addEventListener('glimmerpane',function(e){var d=(e&&e.detail)||{},v=d.value,delta=d.delta===true;
switch(d.cmd){
case 'zoom':if(typeof v!=='number')return;t.s=clamp(delta?t.s*v:v,0.1,10);paint();break;
case 'pan':if(!Array.isArray(v)||typeof v[0]!=='number')return;var x=v[0],y=typeof v[1]==='number'?v[1]:0;
if(fit==='cover'){p.x=clamp(delta?p.x-x:50-x,0,100);p.y=clamp(delta?p.y-y:50-y,0,100);}
else{t.x=delta?t.x+x:x;t.y=delta?t.y+y:y;}paint();break;
case 'fit':if(typeof v!=='string')return;applyFit(v);break;
case 'reset':applyFit(fit0);break;}});
var drag=null;
w.addEventListener('mousedown',function(e){drag={x:e.clientX,y:e.clientY};still();e.preventDefault();});
window.addEventListener('mousemove',function(e){if(!drag)return;var dx=(e.clientX-drag.x)/innerWidth*100,dy=(e.clientY-drag.y)/innerHeight*100;drag={x:e.clientX,y:e.clientY};move(dx,dy);});
window.addEventListener('mouseup',function(){if(drag){drag=null;smooth();}});
w.addEventListener('wheel',function(e){e.preventDefault();if(e.ctrlKey)return;
var px=e.clientX/innerWidth*100,py=e.clientY/innerHeight*100,ns=clamp(e.deltaY<0?t.s*1.1:t.s/1.1,0.1,10),f=ns/t.s;
t.x=(px-50)*(1-f)+f*t.x;t.y=(py-50)*(1-f)+f*t.y;t.s=ns;paint();},{passive:false});
var pinch=null,tdrag=null;
function dist(a,b){return Math.hypot(a.clientX-b.clientX,a.clientY-b.clientY)||1;}
w.addEventListener('touchstart',function(e){e.preventDefault();still();
if(e.touches.length>=2){var a=e.touches[0],b=e.touches[1];pinch={d0:dist(a,b),s0:t.s,x0:t.x,y0:t.y,cx:(a.clientX+b.clientX)/2,cy:(a.clientY+b.clientY)/2};tdrag=null;}
else{tdrag={x:e.touches[0].clientX,y:e.touches[0].clientY};}},{passive:false});
w.addEventListener('touchmove',function(e){e.preventDefault();
if(pinch&&e.touches.length>=2){var a=e.touches[0],b=e.touches[1],ns=clamp(pinch.s0*dist(a,b)/pinch.d0,0.1,10),f=ns/pinch.s0,
cx=pinch.cx/innerWidth*100,cy=pinch.cy/innerHeight*100;t.x=(cx-50)*(1-f)+f*pinch.x0;t.y=(cy-50)*(1-f)+f*pinch.y0;t.s=ns;paint();}
else if(tdrag&&e.touches.length===1){var q=e.touches[0],dx=(q.clientX-tdrag.x)/innerWidth*100,dy=(q.clientY-tdrag.y)/innerHeight*100;tdrag={x:q.clientX,y:q.clientY};move(dx,dy);}},{passive:false});
w.addEventListener('touchend',function(e){if(e.touches.length<2)pinch=null;
if(e.touches.length===0){tdrag=null;smooth();}else if(!tdrag){tdrag={x:e.touches[0].clientX,y:e.touches[0].clientY};}});
applyFit(fit0);})();</script></body></html>)JS");
}

// Draws one PDF page at a time on a canvas with pdf.js. Page changes, zoom and resizing all go
// through render(), which cancels a draw still running, since pdf.js does not allow two at once on
// the same canvas. The script is a module because it awaits at top level. If the library or the
// document cannot be loaded, the catch hides the wrapper and shows the error block.
QString _document(const Json &params)
{
    const QString url = _urlText(params);
    // The page loses its fraction here, so 2.9 opens page 2. The upper limit is known only after
    // loading, so render() clamps the number to between 1 and the page count, and 0 opens page 1.
    const Json config = {{"url", url.toStdString()},
                         {"page", std::trunc(_numParam(params, "page", 1))},
                         {"zoom", _numParam(params, "zoom", 1)}};
    // At zoom 1 a page fills the window's width. A page 600 wide in a 1200 px window has a base of
    // 2; with a device ratio of 2 the canvas gets 2400 pixels but is shown at 1200, which keeps it
    // sharp. Offsets run from minus the overflow up to 0. With an overflow of 200 and an offset of
    // -150, scrolling on by 100 would reach -250, so flip() opens the next page at its top; on the
    // last page the offset stops at -200. Scrolling back past 0 opens the previous page at its
    // bottom.
    return _head(QStringLiteral("document"))
           + QStringLiteral(
               "<div id=\"w\" style=\"position:fixed;left:0;top:0;width:100%;height:100%;overflow:hidden\">"
               "<canvas id=\"c\" style=\"position:absolute;left:0;top:0\"></canvas>"
               "<div id=\"l\" style=\"position:absolute;left:0;top:0;width:100%;height:100%;display:flex;"
               "align-items:center;justify-content:center;font-size:14px;color:#888\">")
           + _zhOrEn("加载中…", "Loading…")
           + QStringLiteral(
               "</div></div><div id=\"n\" style=\"position:fixed;bottom:16px;left:50%;transform:translateX(-50%);"
               "font-size:12px;color:#fff;background:rgba(0,0,0,.6);padding:4px 12px;border-radius:12px;opacity:0;"
               "transition:opacity .5s;pointer-events:none\"></div>")
           + tplErrorBlock(_zhOrEn("文档加载失败", "Document failed to load"), url) + _errScript()
           + QStringLiteral("<script type=\"module\">const C=") + _jsJson(config) + QStringLiteral(R"JS(;
const w=document.getElementById('w'),c=document.getElementById('c'),l=document.getElementById('l'),n=document.getElementById('n');
let doc=null,task=null,hideT=null,align='top',cssW=0,cssH=0;
const st={page:C.page,zoom:C.zoom,px:0,py:0},init={page:C.page,zoom:C.zoom};
function clampOff(){const mx=Math.max(0,cssW-innerWidth),my=Math.max(0,cssH-innerHeight);st.px=Math.min(0,Math.max(-mx,st.px));st.py=Math.min(0,Math.max(-my,st.py));}
function paint(){const ox=Math.max(0,(innerWidth-cssW)/2),oy=Math.max(0,(innerHeight-cssH)/2);c.style.left=(ox+st.px)+'px';c.style.top=(oy+st.py)+'px';}
function indicator(){n.textContent=st.page+' / '+doc.numPages;n.style.opacity='1';clearTimeout(hideT);hideT=setTimeout(()=>{n.style.opacity='0';},2500);}
async function render(){if(!doc)return;st.page=Math.min(doc.numPages,Math.max(1,Math.round(st.page)));const pageNo=st.page;
const pg=await doc.getPage(pageNo);const base=innerWidth/pg.getViewport({scale:1}).width,dpr=window.devicePixelRatio||1;
const vp=pg.getViewport({scale:base*st.zoom*dpr});
if(task){task.cancel();task=null;}
c.width=Math.floor(vp.width);c.height=Math.floor(vp.height);cssW=vp.width/dpr;cssH=vp.height/dpr;c.style.width=cssW+'px';c.style.height=cssH+'px';
if(align==='bottom'){st.py=-Math.max(0,cssH-innerHeight);align='top';}
clampOff();paint();const t=pg.render({canvasContext:c.getContext('2d'),viewport:vp});task=t;
try{await t.promise;}catch(e){return;}if(task===t)task=null;if(st.page===pageNo)indicator();}
function flip(dir){if(doc&&st.page+dir>=1&&st.page+dir<=doc.numPages){st.page+=dir;st.px=0;st.py=0;align=dir>0?'top':'bottom';render();return true;}return false;}
window.addEventListener('glimmerpane',e=>{const d=(e&&e.detail)||{},v=d.value,delta=d.delta===true;
switch(d.cmd){
case 'page':if(typeof v!=='number')return;st.page=delta?st.page+v:v;render();break;
case 'scroll':{if(!Array.isArray(v)||typeof v[0]!=='number')return;const x=v[0],y=typeof v[1]==='number'?v[1]:0;
if(!delta){st.px=-x;st.py=-y;}else{const my=Math.max(0,cssH-innerHeight),npy=st.py-y;
if(y>0&&npy<-my&&flip(1))return;if(y<0&&npy>0&&flip(-1))return;st.px=st.px-x;st.py=npy;}
clampOff();paint();break;}
case 'zoom':if(typeof v!=='number')return;st.zoom=Math.min(10,Math.max(0.2,delta?st.zoom*v:v));render();break;
case 'reset':st.page=init.page;st.zoom=init.zoom;st.px=0;st.py=0;align='top';render();break;}});
window.addEventListener('resize',()=>render());
try{const lib=await import('/vendor/pdfjs/pdf.min.mjs');lib.GlobalWorkerOptions.workerSrc='/vendor/pdfjs/pdf.worker.min.mjs';
doc=await lib.getDocument(C.url).promise;l.style.display='none';render();}catch(e){_err(w);}
</script></body></html>)JS");
}

// The parameters sit in a JSON script element of their own, so text pages with the same wrap
// setting share all other markup and script, which window.__gpText() relies on. A different wrap
// changes the element t, and the swap is refused with false. The title given to _head() must stay
// constant too, because the whole head is compared.
QString _text(const Json &params)
{
    const bool wrap = _onUnlessFalse(params, "wrap");
    // The content stays a JSON value here, and show() picks its form: a string as it is, null or a
    // missing key as no text, an object or array as JSON text.
    const Json config = {{"content", _member(params, "content")},
                         {"wrap", wrap},
                         {"padding", _textParam(params, "padding", QStringLiteral("10%")).toStdString()},
                         {"color", _textParam(params, "color", QStringLiteral("#ffffff")).toStdString()},
                         {"bg", _textParam(params, "bg", QStringLiteral("#000000")).toStdString()},
                         {"zoom", _numParam(params, "zoom", 1)}};
    // Wrapped text is sized by fit(), which halves the range from 8 px to the shorter window side
    // 20 times and keeps the last size that fitted. In a 1920 by 1080 window it tries 544 first,
    // then 812 if that fits or 276 if not. Unwrapped text takes 0.6 of the window height, 648 px
    // there, and run() slides it from the right edge until it has left on the left. Each pass
    // takes 12 seconds, so longer text moves faster. Only the wrapped form has the span s; without
    // it the script styles t itself.
    const QString body =
        wrap ? QStringLiteral("<div id=\"t\" style=\"width:100%;height:100%;overflow:auto;scroll-behavior:smooth\">"
                              "<div style=\"min-height:100%;display:flex;align-items:center;justify-content:center\">"
                              "<span id=\"s\" style=\"white-space:pre-wrap;word-break:break-all;text-align:center;"
                              "line-height:1.3;transition:font-size .25s\"></span></div></div>")
             : QStringLiteral("<div id=\"t\" style=\"position:absolute;left:0;top:50%;white-space:nowrap\"></div>");
    // The fitting ends with the span at the fitted size while the transition is still off: the last try
    // differs from it by a fraction of a pixel, and animating that would draw frames for nothing seen.
    // window.__gpText(html, url) lets the renderer show another text page in this document: taken only
    // when that page differs from this one in its parameters alone, it puts back this page's markup as
    // it was built and shows the other page's parameters, as the other page would when loaded.
    return _head(QStringLiteral("text")) + body + QStringLiteral("<script id=\"c\" type=\"application/json\">")
           + _jsJson(config) + QStringLiteral(R"JS(</script><script>(function(){
var cf=document.getElementById('c'),C=JSON.parse(cf.textContent);
var b=document.body,t=document.getElementById('t'),s=document.getElementById('s')||t;
var F=t.outerHTML,H=document.head.innerHTML,S=document.currentScript.text;
var m=1,base=16,anim=null;
function fit(){var tr=s.style.transition;s.style.transition='none';var lo=8,hi=Math.min(innerWidth,innerHeight);
for(var k=0;k<20;k++){var mid=(lo+hi)/2;s.style.fontSize=mid+'px';if(t.scrollHeight<=t.clientHeight&&t.scrollWidth<=t.clientWidth)lo=mid;else hi=mid;}
base=lo;s.style.fontSize=base+'px';void s.offsetWidth;s.style.transition=tr;apply();}
function run(){if(anim)anim.cancel();var W=innerWidth,tw=t.offsetWidth;
anim=t.animate([{transform:'translate('+W+'px,-50%)'},{transform:'translate('+(-tw)+'px,-50%)'}],{duration:12000,iterations:Infinity,easing:'linear'});}
function apply(){s.style.fontSize=(base*m)+'px';if(!C.wrap)run();}
function scroller(){return C.wrap?t:window;}
function sx(){return C.wrap?t.scrollLeft:window.scrollX;}
function sy(){return C.wrap?t.scrollTop:window.scrollY;}
function show(){var v=C.content;s.textContent=typeof v==='string'?v:(v===null||v===undefined)?'':(typeof v==='object'?JSON.stringify(v):String(v));
b.style.setProperty('background',C.bg);b.style.setProperty('padding',C.padding);s.style.setProperty('color',C.color);
if(!C.wrap)b.style.overflow='hidden';
m=C.zoom;if(C.wrap){fit();}else{base=0.6*innerHeight;apply();}}
window.__gpText=function(html,url){var d=new DOMParser().parseFromString(html,'text/html'),c=d.getElementById('c'),u=d.getElementById('t'),k=d.scripts;
if(!c||!u||!k.length||u.outerHTML!==F||d.head.innerHTML!==H||k[k.length-1].text!==S)return false;
var n;try{n=JSON.parse(c.textContent);history.replaceState(null,'',url);}catch(e){return false;}
if(anim)anim.cancel();anim=null;var f=document.importNode(u,true);t.replaceWith(f);t=f;s=document.getElementById('s')||t;
cf.textContent=c.textContent;b.removeAttribute('style');getSelection().removeAllRanges();window.scrollTo(0,0);
C=n;show();return true;};
window.addEventListener('wheel',function(e){if(e.ctrlKey)e.preventDefault();},{passive:false});
window.addEventListener('glimmerpane',function(e){var d=(e&&e.detail)||{},v=d.value,delta=d.delta===true,o=scroller();
switch(d.cmd){
case 'size':if(typeof v!=='number')return;m=Math.min(8,Math.max(0.2,delta?m*v:v));apply();break;
case 'scroll':if(!Array.isArray(v)||typeof v[0]!=='number')return;var x=v[0],y=typeof v[1]==='number'?v[1]:0;
if(delta)o.scrollBy(-x,-y);else o.scrollTo(x,y);break;
case 'scroll_x':if(typeof v!=='number')return;if(delta)o.scrollBy(-v,0);else o.scrollTo(v,sy());break;
case 'scroll_y':if(typeof v!=='number')return;if(delta)o.scrollBy(0,-v);else o.scrollTo(sx(),v);break;
case 'padding':if(typeof v!=='number')return;b.style.padding=v+'%';if(C.wrap)fit();break;
case 'reset':m=1;apply();o.scrollTo(0,0);break;}});
show();
})();</script></body></html>)JS");
}

// The extra style comes after the one in _head(), and between rules of equal specificity the later
// one wins. That lets the page scroll and lays its content out in normal block flow instead of
// centring it in a flex box. This builder adds no listener for glimmerpane events.
QString _custom(const Json &params)
{
    return _head(_textParam(params, "title", QStringLiteral("Custom plugin")))
           + QStringLiteral("<style>html,body{overflow:auto;}body{display:block;}</style>")
           + _textParam(params, "display", QString()) + QStringLiteral("</body></html>");
}
