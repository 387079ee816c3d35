// The agent workspace page: a status screen an agent drives with agent.show, agent.update and
// agent.reset, and through which it asks the viewer for an approval.
#include "core/content/templates.h"

namespace {

// The state of a page that no agent has reached yet, and so what a viewer sees first when the
// caller passes nothing. The page's render() reads the members listed here by name, so a new one
// has no effect until it is read there too.
Json agentDefaults()
{
    // While online is false the page shows its own offline text and face, so the status given here
    // appears once online turns true. A progress below 0 hides the bar, 0 runs the endless
    // animation, and a positive number is the width in percent, cut at 100: 40 fills 40%, 150
    // fills the bar. A progress that is not a number counts as -1. Empty lists hide their section
    // with its heading, and a null approval hides the approval box.
    return Json{{"title", "AI Workspace"}, {"status", "Waiting for Agent"},
                {"mood", "offline"},       {"online", false},
                {"theme", "dark"},         {"progress", -1},
                {"steps", Json::array()},  {"cards", Json::array()},
                {"approval", nullptr}};
}

} // namespace

// Builds the page as one HTML text with the start state written into its script. From then on the
// script owns the state: render() redraws the page from S, and "glimmerpane" events change S. The
// cmd "agent.update" overwrites the members named in its data and keeps the rest, while
// "agent.reset" goes back to the start state. Both also work inside a send control, whose object
// value then takes the place of the event detail. Another cmd changes nothing.
QString agentTplHtml(const Json &params)
{
    Json state = agentDefaults();
    // Params of another kind, null included, are ignored, and the page starts with the defaults
    // alone.
    if (params.is_object()) {
        // The merge is one level deep, as in agent.update: a given "steps" list replaces the
        // default whole, and a key the defaults lack is added. An explicit null overrides as well,
        // so {"online": null} counts as online, because the page tests for anything but false.
        for (const auto &[key, value] : params.items())
            state[key] = value;
    }
    // The script works on a copy of START made through JSON, because decide() writes resolved into
    // the approval object; with a shared object, agent.reset would bring back an approval already
    // answered. decide() marks the answer before it reports, so a second click finds resolved set
    // and sends nothing. Texts are set through textContent, so markup in them shows as plain
    // characters. %1 is the one place marker for arg(); a percent sign followed by a digit
    // elsewhere in the CSS or script could be taken for another.
    return QStringLiteral(R"HTML(<!DOCTYPE html><html><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1"><title>Glimmerpane Agent</title>
<style>
html,body{margin:0;padding:0;min-height:100%;font-family:sans-serif;}
body{background:#0d0f14;color:#e8eaf0;overflow:auto;}
body.light{background:#eef1f6;color:#1b1e26;}
#col{max-width:920px;margin:0 auto;padding:32px 24px;box-sizing:border-box;}
.head{display:flex;align-items:center;justify-content:space-between;margin-bottom:20px;}
#title{font-size:26px;font-weight:bold;}
.presence{display:flex;align-items:center;gap:8px;font-size:14px;opacity:.85;}
#dot{width:10px;height:10px;border-radius:50%;background:#777;}
#dot.on{background:#3ecf6e;}
.card{background:rgba(255,255,255,.06);border-radius:14px;padding:20px;}
body.light .card{background:#fff;}
.hero{display:flex;align-items:center;gap:20px;}
#face{width:96px;height:96px;border-radius:24px;background:#1f6feb;flex:none;}
body.light #face{background:#3b82f6;}
#status{font-size:30px;font-weight:bold;line-height:1.25;word-break:break-word;}
#mood{font-size:13px;color:#8a8f9c;margin-top:6px;}
#bar{height:8px;border-radius:4px;background:rgba(127,127,127,.25);margin:18px 0 6px;overflow:hidden;display:none;}
#fill{height:100%;width:0;background:#3b82f6;border-radius:4px;}
#bar.endless #fill{width:30%;animation:run 1.2s linear infinite;}
@keyframes run{from{transform:translateX(-100%);}to{transform:translateX(340%);}}
h2{font-size:12px;letter-spacing:.12em;color:#8a8f9c;margin:24px 0 10px;}
.step{display:flex;gap:10px;align-items:center;padding:6px 0;font-size:16px;}
.step.done{color:#3ecf6e;}.step.active{color:#4b9bff;}.step.failed{color:#f05252;}
#cards{display:grid;grid-template-columns:repeat(auto-fill,minmax(220px,1fr));gap:12px;}
.ct{font-weight:bold;margin-bottom:6px;}.cb{white-space:pre-wrap;font-size:14px;opacity:.9;}
#approval{margin-top:24px;border:1px solid #4b9bff;}
#at{font-size:18px;font-weight:bold;margin-bottom:8px;}#ab{white-space:pre-wrap;margin-bottom:14px;}
button{font-size:15px;padding:8px 22px;border-radius:8px;border:none;margin-right:10px;cursor:pointer;}
#allow{background:#3ecf6e;color:#fff;}#deny{background:#555;color:#fff;}
#outcome{font-size:15px;font-weight:bold;}
@media (max-width:560px){#col{padding:14px 12px;}#face{width:64px;height:64px;border-radius:16px;}
#status{font-size:20px;}.card{padding:12px;}}
</style></head><body>
<div id="col">
<div class="head"><div id="title"></div><div class="presence"><span id="dot"></span><span id="presence"></span></div></div>
<div class="card"><div class="hero"><svg id="face" viewBox="0 0 96 96"><g id="eyes" fill="#fff" stroke="#fff" stroke-width="5" stroke-linecap="round"></g><path id="mouth" fill="none" stroke="#fff" stroke-width="5" stroke-linecap="round"/></svg>
<div><div id="status"></div><div id="mood"></div></div></div>
<div id="bar"><div id="fill"></div></div></div>
<div id="stepsBox"><h2>TASKS</h2><div id="steps"></div></div>
<div id="cardsBox"><h2>DETAILS</h2><div id="cards"></div></div>
<div id="approval" class="card"><div id="at"></div><div id="ab"></div>
<div id="buttons"><button id="allow">Allow</button><button id="deny">Deny</button></div><div id="outcome"></div></div>
</div>
<script>(function(){
// A send control reaches the page as {"cmd":"send","value":<what was sent>}; both forms are taken.
var START=%1;
var S=JSON.parse(JSON.stringify(START));
function zh(){return !!(window.glimmerPane&&window.glimmerPane.lang==='zh');}
function tr(c,e){return zh()?c:e;}
function txt(v){return v===undefined||v===null?'':String(v);}
function $(id){return document.getElementById(id);}
var MOUTHS={happy:'M30 58 Q48 76 66 58',success:'M30 58 Q48 76 66 58',working:'M32 62 Q48 70 64 62',
thinking:'M32 66 Q48 60 64 66',confused:'M30 64 Q38 58 46 64 T62 64',frown:'M30 68 Q48 54 66 68',
error:'M30 68 Q48 54 66 68',offline:'M32 64 L64 64'};
function render(){
var online=S.online!==false;var mood=online?(txt(S.mood)||'neutral'):'offline';
document.body.className=S.theme==='light'?'light':'';
$('title').textContent=txt(S.title)||'AI Workspace';
$('status').textContent=online?txt(S.status):tr('Agent 已离线','Agent offline');
$('mood').textContent=mood;
var eyes=$('eyes');while(eyes.firstChild)eyes.removeChild(eyes.firstChild);
var ns='http://www.w3.org/2000/svg';
[34,62].forEach(function(x){var e;
if(mood==='happy'||mood==='success'){e=document.createElementNS(ns,'path');e.setAttribute('d','M'+(x-7)+' 42 Q'+x+' 32 '+(x+7)+' 42');e.setAttribute('fill','none');}
else{e=document.createElementNS(ns,'circle');e.setAttribute('cx',x);e.setAttribute('cy',40);e.setAttribute('r',4);}
eyes.appendChild(e);});
$('mouth').setAttribute('d',MOUTHS[mood]||'M32 60 L64 60');
$('dot').className=online?'on':'';
$('presence').textContent=online?tr('Agent 在线','Agent online'):tr('等待连接','Waiting');
var p=typeof S.progress==='number'?S.progress:-1,bar=$('bar');
bar.className=p===0?'endless':'';bar.style.display=p<0?'none':'block';
$('fill').style.width=p>0?Math.min(100,p)+'%':'';
var steps=Array.isArray(S.steps)?S.steps:[],sl=$('steps');sl.textContent='';
$('stepsBox').style.display=steps.length?'block':'none';
steps.forEach(function(s){s=s||{};var st=txt(s.status)||'pending',row=document.createElement('div');
row.className='step '+st;var m=document.createElement('span');m.textContent=st==='done'?'\u2714':'\u25cb';
var t=document.createElement('span');t.textContent=txt(s.title)||txt(s.text);row.appendChild(m);row.appendChild(t);sl.appendChild(row);});
var cards=Array.isArray(S.cards)?S.cards:[],cl=$('cards');cl.textContent='';
$('cardsBox').style.display=cards.length?'block':'none';
cards.forEach(function(c){c=c||{};var d=document.createElement('div');d.className='card';
var t=document.createElement('div');t.className='ct';t.textContent=txt(c.title);
var b=document.createElement('div');b.className='cb';b.textContent=txt(c.body)||txt(c.text);
d.appendChild(t);d.appendChild(b);cl.appendChild(d);});
var a=S.approval,box=$('approval');
if(a===undefined||a===null){box.style.display='none';return;}
box.style.display='block';
$('at').textContent=txt(a.title)||tr('需要你的确认','Approval required');
$('ab').textContent=txt(a.body)||txt(a.text);
var resolved=a.resolved!==undefined&&a.resolved!==null;
$('buttons').style.display=resolved?'none':'block';$('outcome').style.display=resolved?'block':'none';
$('outcome').textContent=resolved?(a.resolved==='allow'?tr('已允许','Allowed'):tr('已拒绝','Denied')):'';}
function decide(action){var a=S.approval;
if(a===undefined||a===null||typeof a!=='object'||(a.resolved!==undefined&&a.resolved!==null))return;
a.resolved=action;render();
if(window.GP&&typeof GP.report==='function')GP.report({source:'agent',type:'approval',action:action,approvalId:a.id===undefined||a.id===null?'':a.id});}
$('allow').onclick=function(){decide('allow');};$('deny').onclick=function(){decide('deny');};
window.addEventListener('glimmerpane',function(e){var d=e.detail;
if(d&&d.cmd==='send'&&d.value&&typeof d.value==='object')d=d.value;
if(!d||typeof d!=='object')return;
if(d.cmd==='agent.update'){var data=d.data&&typeof d.data==='object'?d.data:{};
Object.keys(data).forEach(function(k){S[k]=data[k];});render();}
else if(d.cmd==='agent.reset'){S=JSON.parse(JSON.stringify(START));render();}});
render();})();</script></body></html>)HTML")
        .arg(_jsJson(state));
}
