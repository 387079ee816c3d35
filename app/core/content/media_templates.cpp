// The video and audio pages with their media control bar and wheel volume control.
#include <QUrl>

#include "core/content/templates.h"
#include "l10n/s.h"

namespace {

// The last path segment of the address, cut before any "?"; the fallback when there is none.
QString mediaName(const Json &params, const QString &fallback)
{
    // Used for display only. "/clips/intro.mp4" gives "intro.mp4"; a missing, non-text or invalid
    // address, or one without a path, gives the fallback.
    const Json &url = _member(params, "url");
    if (!url.is_string())
        return fallback;
    const QUrl parsed(qstr(url));
    const QString path = parsed.path();
    if (!parsed.isValid() || path.isEmpty())
        return fallback;
    QString last = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    // path() leaves the query out already, but it also decodes percent signs, so an encoded
    // question mark in the name appears here as a real one: "a%3Fb.mp4" is shown as "a".
    const qsizetype q = last.indexOf(QLatin1Char('?'));
    if (q >= 0)
        last.truncate(q);
    return last;
}

// Shared by the mask of the video page and by the audio page. It holds a non-ASCII character in a
// narrow string, so it must go through QString::fromUtf8().
const char *kNote = "<div style=\"font-size:56px;opacity:.8;line-height:1\">\u266B</div>";

} // namespace

// Returns markup, script and style in this order. All three are QStrings, so a caller that unpacks
// them in another order still compiles. The page needs the style in use, the markup once, and the
// script after both the media element and the markup, because it looks up its elements as soon as
// it runs.
std::tuple<QString, QString, QString> _mediaBarParts(const QString &id, bool autoHide)
{
    // The ids here are the contract with the style and the script below: `cbp` and `cbpf` are the
    // progress track and its filling, `cbv` and `cbvr` the volume group and its slider.
    const QString markup = QStringLiteral(
        "<div id=\"cb\"><div id=\"cbrow\"><button id=\"cbtg\"></button>"
        "<button id=\"cbst\"><svg width=\"12\" height=\"12\" viewBox=\"0 0 12 12\"><rect width=\"12\" height=\"12\" "
        "fill=\"currentColor\"/></svg></button><div id=\"cbp\"><div id=\"cbpf\"></div></div></div>"
        "<div id=\"cbr\"><span id=\"cbt\"></span><span id=\"cbv\">"
        "<svg width=\"16\" height=\"16\" viewBox=\"0 0 16 16\"><path d=\"M2 6h3l4-3v10l-4-3H2z\" "
        "fill=\"currentColor\"/>"
        "<path d=\"M11 5c1 1 1 5 0 6\" stroke=\"currentColor\" fill=\"none\"/></svg>"
        "<input id=\"cbvr\" type=\"range\" min=\"0\" max=\"100\"><span id=\"cbvn\"></span></span></div></div>");
    // While hidden the bar has pointer-events off, so clicks reach the page under it; the class
    // `on` turns both back on. The slider stays in the layout at zero width until `cbv` gets the
    // class `open`, which lets the width animate.
    const QString style = QStringLiteral(
        "#cb{position:fixed;left:0;right:0;bottom:0;padding:10px 14px 12px;z-index:5;"
        "background:linear-gradient(to bottom,transparent,rgba(0,0,0,.75));opacity:0;transition:opacity .3s;"
        "pointer-events:none;font-family:sans-serif}"
        "#cb.on{opacity:1;pointer-events:auto}"
        "#cbrow{display:flex;align-items:center;gap:10px}"
        "#cb button{width:24px;height:24px;padding:0;border:0;background:none;color:#ddd;cursor:pointer;"
        "display:flex;align-items:center;justify-content:center}"
        "#cbp{flex:1;height:6px;background:rgba(255,255,255,.2);border-radius:3px;cursor:pointer}"
        "#cbpf{height:100%;width:0;background:#3b82f6;border-radius:3px}"
        "#cbr{display:flex;justify-content:space-between;align-items:center;margin-top:8px;font-size:12px;color:#ddd}"
        "#cbv{display:flex;align-items:center;gap:6px;cursor:pointer}"
        "#cbvr{width:0;opacity:0;margin:0;transition:width .2s,opacity .2s}"
        "#cbv.open #cbvr{width:90px;opacity:1}");
    // `id` goes into the script unescaped, so it must be a plain identifier. With AUTO true each
    // mouse move restarts a 3 second timer that hides the bar; with false the bar stays on. The
    // time text copes with an unknown duration: 75.4 becomes "1:15" and NaN "0:00". Seeking takes
    // the share of the track's width, clamped to 0..1: 150 of 600 pixels in a 200 second file is
    // second 50. Moves are followed on the document, so a drag goes on outside the thin track.
    const QString script = QStringLiteral("(function(){var m=document.getElementById('") + id
                           + QStringLiteral("'),AUTO=") + (autoHide ? QStringLiteral("true") : QStringLiteral("false"))
                           + QStringLiteral(R"JS(;
function $(x){return document.getElementById(x);}
var cb=$('cb'),tg=$('cbtg'),st=$('cbst'),p=$('cbp'),pf=$('cbpf'),tt=$('cbt'),vc=$('cbv'),vr=$('cbvr'),vn=$('cbvn'),hide=null,seeking=false;
var PLAY='<svg width="14" height="14" viewBox="0 0 14 14"><path d="M3 1l10 6-10 6z" fill="currentColor"/></svg>';
var PAUSE='<svg width="14" height="14" viewBox="0 0 14 14"><rect x="2" y="1" width="4" height="12" fill="currentColor"/><rect x="8" y="1" width="4" height="12" fill="currentColor"/></svg>';
function fmt(x){x=Math.max(0,Math.floor(Number.isFinite(x)?x:0));var s=x%60;return Math.floor(x/60)+':'+(s<10?'0':'')+s;}
function show(){cb.classList.add('on');if(AUTO){clearTimeout(hide);hide=setTimeout(function(){cb.classList.remove('on');vc.classList.remove('open');},3000);}}
function upd(){var d=m.duration;if(Number.isFinite(d)&&d>0)pf.style.width=(m.currentTime/d*100)+'%';
tt.textContent=fmt(m.currentTime)+' / '+fmt(d);var v=Math.round(m.volume*100);vn.textContent=v;vr.value=v;
var want=m.paused?'play':'pause';if(tg.dataset.icon!==want){tg.dataset.icon=want;tg.innerHTML=m.paused?PLAY:PAUSE;}}
window._cbShow=show;
m.addEventListener('timeupdate',upd);
['play','pause','volumechange','seeked'].forEach(function(n){m.addEventListener(n,function(){upd();show();});});
if(AUTO){document.addEventListener('mousemove',show);document.addEventListener('mousedown',show);}
tg.addEventListener('click',function(e){e.stopPropagation();if(m.paused)m.play();else m.pause();});
st.addEventListener('click',function(e){e.stopPropagation();m.pause();m.currentTime=0;});
function seekAt(e){var r=p.getBoundingClientRect(),f=Math.min(1,Math.max(0,(e.clientX-r.left)/r.width));
if(Number.isFinite(m.duration))m.currentTime=f*m.duration;upd();}
p.addEventListener('mousedown',function(e){e.stopPropagation();seeking=true;seekAt(e);});
document.addEventListener('mousemove',function(e){if(seeking)seekAt(e);});
document.addEventListener('mouseup',function(){seeking=false;});
vc.addEventListener('click',function(e){e.stopPropagation();vc.classList.toggle('open');});
['click','mousedown'].forEach(function(n){vr.addEventListener(n,function(e){e.stopPropagation();});});
vr.addEventListener('input',function(){m.volume=vr.value/100;});
if(!AUTO)cb.classList.add('on');
upd();})();)JS");
    return {markup, script, style};
}

// Each wheel event changes the volume by 5 points, up when deltaY is negative, within 0 to 100.
// The percentage is rounded first because 0.57 * 100 is slightly under 57 in floating point and
// the error would otherwise build up.
QString _mediaWheelJs(const QString &id, bool withBar)
{
    return QStringLiteral("window.addEventListener('wheel',function(e){e.preventDefault();if(!e.deltaY)return;"
                          "var m=document.getElementById('")
           + id
           + QStringLiteral("'),v=Math.round(m.volume*100)+(e.deltaY<0?5:-5);m.volume=Math.min(100,Math.max(0,v))/100;")
           + (withBar ? QStringLiteral("if(window._cbShow)window._cbShow();") : QString())
           + QStringLiteral("},{passive:false});");
}

namespace {

// Shared commands of both pages; `extra` handles what only one page knows (and "reset").
QString mediaCommandsJs(const QString &id, const QString &resetBody, const QString &extraCases)
{
    // Builds a listener that has to sit inside the page's own closure, since `resetBody` uses
    // values kept there such as vol0. Inside it `v` is the command's value and hides the video
    // page's element of that name, so inserted code must use `m` for the element. With `delta`
    // true the value is added: volume 60 with -10 gives 50, and a seek by -10 at second 5 stops at
    // 0. A value that is not a number is ignored.
    return QStringLiteral("window.addEventListener('glimmerpane',function(e){var d=(e&&e.detail)||{},v=d.value,"
                          "delta=d.delta===true,m=document.getElementById('")
           + id + QStringLiteral(R"JS(');
switch(d.cmd){
case 'play':m.play();break;
case 'pause':m.pause();break;
case 'stop':m.pause();m.currentTime=0;break;
case 'toggle':if(m.paused)m.play();else m.pause();break;
case 'seek':if(typeof v!=='number')return;m.currentTime=Math.max(0,delta?m.currentTime+v:v);break;
case 'volume':if(typeof v!=='number')return;m.volume=Math.min(100,Math.max(0,delta?m.volume*100+v:v))/100;break;
case 'reset':)JS")
           + resetBody + QStringLiteral("break;") + extraCases + QStringLiteral("}});");
}

} // namespace

// Builds the page in an order its scripts depend on: style, video element, optional mask and bar,
// error block, then the scripts that look these elements up. The id "v" has to be the same in the
// element and in the three script builders.
QString _video(const Json &params)
{
    const QString url = _urlText(params);
    const bool loop = _onUnlessFalse(params, "loop");
    const bool mask = tplBool(_member(params, "mask"), false);
    // A mask always switches the bar off, even when `bar` is true in the parameters.
    const bool bar = tplBool(_member(params, "bar"), true) && !mask;
    // Anything other than exactly "cover" falls back to "contain", so no unchecked text reaches
    // the style.
    const QString fit = _member(params, "fit") == Json("cover") ? QStringLiteral("cover") : QStringLiteral("contain");
    // The volume is a percentage here, 60 unless given; the script clamps it and divides it by 100
    // for the element.
    const Json config = {{"volume", _numParam(params, "volume", 60)}, {"fit", fit.toStdString()}};
    const auto [barMarkup, barScript, barStyle] = _mediaBarParts(QStringLiteral("v"), true);

    QString page = _head(QStringLiteral("video"));
    if (bar)
        page += QStringLiteral("<style>") + barStyle + QStringLiteral("</style>");
    page += QStringLiteral("<video id=\"v\" autoplay playsinline") + (loop ? QStringLiteral(" loop") : QString())
            + QStringLiteral(" style=\"width:100%;height:100%\" src=\"") + _escAttr(url)
            + QStringLiteral("\"></video>");
    // The black layer hides the picture while the sound plays on, and shows the name and a thin
    // progress line instead. It ignores the pointer, so it does not catch clicks.
    if (mask)
        page +=
            QStringLiteral(
                "<div id=\"m\" style=\"position:fixed;left:0;top:0;width:100%;height:100%;background:#000;z-index:2;"
                "pointer-events:none;display:flex;align-items:center;justify-content:center\">"
                "<div style=\"display:flex;flex-direction:column;align-items:center;gap:14px;max-width:80%\">")
            + QString::fromUtf8(kNote)
            + QStringLiteral("<div style=\"font-size:14px;color:#aaa;word-break:break-all\">")
            + _escHtml(mediaName(params, QStringLiteral("video")))
            + QStringLiteral("</div><div style=\"width:220px;height:3px;background:#333\"><div id=\"mp\" "
                             "style=\"width:0;height:100%;background:#3b82f6\"></div></div></div></div>");
    if (bar)
        page += barMarkup;
    page += tplErrorBlock(_zhOrEn("视频加载失败", "Video failed to load"), url) + _errScript();
    // vol0 and fit0 keep the starting values for the later "reset" command. On an error the
    // visible layer is passed to _err(): the mask when there is one, otherwise the video. The
    // progress line is moved only once the duration is known, as it is NaN before.
    page += QStringLiteral("<script>(function(){var C=") + _jsJson(config)
            + QStringLiteral(
                ";var v=document.getElementById('v'),mk=document.getElementById('m');"
                "var vol0=Math.min(1,Math.max(0,C.volume/100)),fit0=C.fit;v.volume=vol0;v.style.objectFit=fit0;"
                "v.addEventListener('error',function(){_err(mk||v);});"
                "if(mk)v.addEventListener('timeupdate',function(){if(Number.isFinite(v.duration)&&v.duration>0)"
                "document.getElementById('mp').style.width=(v.currentTime/v.duration*100)+'%';});");
    // Clicking the picture toggles playback only on pages with a bar. The bar's buttons and track
    // stop their own events, so using them does not also toggle the video.
    if (bar)
        page += QStringLiteral("v.addEventListener('click',function(){if(v.paused)v.play();else v.pause();});");
    page += mediaCommandsJs(QStringLiteral("v"),
                            QStringLiteral("m.currentTime=0;m.volume=vol0;m.style.objectFit=fit0;m.play();"),
                            QStringLiteral("case 'fit':if(v==='contain'||v==='cover')m.style.objectFit=v;break;"));
    // Closes the page's closure first; the bar script brings its own, and the wheel code finds the
    // element by id, so neither needs the variables above.
    page += QStringLiteral("})();") + (bar ? barScript : QString()) + _mediaWheelJs(QStringLiteral("v"), bar)
            + QStringLiteral("</script></body></html>");
    return page;
}

// Follows the same order as _video(), but has no mask or fit, and its bar never hides because
// there is no picture to uncover.
QString _audio(const Json &params)
{
    const QString url = _urlText(params);
    const bool loop = _onUnlessFalse(params, "loop");
    const bool bar = tplBool(_member(params, "bar"), true);
    const Json config = {{"volume", _numParam(params, "volume", 60)}};
    const auto [barMarkup, barScript, barStyle] = _mediaBarParts(QStringLiteral("a"), false);

    QString page = _head(QStringLiteral("audio"));
    if (bar)
        page += QStringLiteral("<style>") + barStyle + QStringLiteral("</style>");
    page += QStringLiteral("<div id=\"col\" style=\"display:flex;flex-direction:column;align-items:center;gap:14px;"
                           "max-width:80%\">")
            + QString::fromUtf8(kNote)
            + QStringLiteral("<div style=\"font-size:14px;color:#aaa;word-break:break-all\">")
            + _escHtml(mediaName(params, QStringLiteral("audio"))) + QStringLiteral("</div></div>");
    page += QStringLiteral("<audio id=\"a\" autoplay") + (loop ? QStringLiteral(" loop") : QString())
            + QStringLiteral(" src=\"") + _escAttr(url) + QStringLiteral("\"></audio>");
    if (bar)
        page += barMarkup;
    page += tplErrorBlock(_zhOrEn("音频加载失败", "Audio failed to load"), url) + _errScript();
    // The audio element has no controls and shows nothing itself, so the error handler passes the
    // column with the note and name to _err().
    page +=
        QStringLiteral("<script>(function(){var C=") + _jsJson(config)
        + QStringLiteral(";var a=document.getElementById('a'),vol0=Math.min(1,Math.max(0,C.volume/100));a.volume=vol0;"
                         "a.addEventListener('error',function(){_err(document.getElementById('col'));});");
    // No extra cases: a "fit" command matches no branch here and does nothing.
    page += mediaCommandsJs(QStringLiteral("a"), QStringLiteral("m.currentTime=0;m.volume=vol0;m.play();"), QString());
    page += QStringLiteral("})();") + (bar ? barScript : QString()) + _mediaWheelJs(QStringLiteral("a"), bar)
            + QStringLiteral("</script></body></html>");
    return page;
}
