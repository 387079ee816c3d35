/*
 * Holds the protocol guide for agents as one Markdown text built into the program and returns it
 * with the gateway's port filled in. The text is fixed apart from that port: limits, defaults,
 * method names and parameter lists are written out by hand, and nothing here checks them against
 * the code that applies them. A change to a default therefore needs an edit in the text too;
 * plugin.search, for example, is described with official true and size 30, the values
 * AgentPluginQueries falls back to. The guide calls itself complete and tells agents that no other
 * fields exist, so a new parameter has to be added to it as well.
 */
#include "core/agent/agent_protocol_doc.h"

namespace {

// "{port}" stands for the port the gateway bound.
const char kDocument[] = R"DOC(# Glimmerpane Agent WebSocket v1

本接口只在显示屏模式下为局域网内的本地 Agent 服务。Agent 发送的命令就是显示屏的普通命令，与云端、链接和控制台完全相同；Agent 与其他控制方式优先级相同，不接管、也不独占任何显示区域。

## 连接

- WebSocket 地址：`ws://<设备地址>:{port}/agent/v1`
- 协议文档地址：`http://<设备地址>:{port}/agent/v1/docs`（读取文档不需要令牌）
- 认证：在地址后加查询参数 `?token=<会话令牌>`，或在请求头 `X-Agent-Token` 中给出令牌。查询参数一旦出现（即使为空）就以它为准。
- 首次连接可以使用 Agent 中心显示的短期配对码（6 位数字，10 分钟内有效）代替令牌；升级成功后该配对码立即失效。
- 连接后先调用 `hello`，保存返回的 `sessionToken`，以后的连接都使用这个会话令牌。用户在 Agent 中心重置令牌后，旧令牌和已有连接全部失效。
- 连续多次使用错误的令牌或配对码会被暂时拒绝（HTTP 429），请不要猜测。
- 同时连接的 Agent 数量有上限（默认 32 个），超出时新连接会以 1008 关闭；请复用已有连接。

## 消息

- 每条消息是一个文本帧，内容为一个 JSON 对象（UTF-8）。
- 请求带有 `mid`、`method` 和可选的 `params`：`{"mid": "1", "method": "...", "params": {...}}`；`mid` 也可省略，省略时由设备生成（a1、a2……）。
- 回复带有请求的 `mid`，成功时还有 `result`。
- 成功回复：`{"mid": "1", "result": ...}`；失败回复：`{"mid": "1", "error": {"message": "..."}}`，失败原因在 `error.message` 中。
- 限制：每条消息最大 64 KiB；每个连接最多 8 个未完成的请求；每秒最多 60 条消息。超出任一限制时连接会被关闭（1009 或 1008）。二进制帧同样会导致关闭。
- 请及时读取设备发来的消息：待发送给某个连接的数据积压过多时，该连接会被直接断开。

### hello / ping

```json
{"mid":"1","method":"hello"}
{"mid":"2","method":"ping"}
```

`hello` 返回设备信息：`id`、`name`、`version`、`mode`、`sessionToken`、显示区域列表 `areas` 和文档地址 `docs`。`ping` 返回 `{"ok":true,"ts":<当前时间毫秒>}`。

### screen.list / screen.describe

- `screen.list` 返回工作模式 `mode` 和显示区域 `areas`（按布局顺序）；文档地址见 `hello` 的 `docs`。
- `screen.describe` 返回布局 `layout`、每个区域保存的内容 `contents` 和显示状态 `states`（`visible`、`hidden`、`closed`）。

### command

`method` 为 `command`，`params.command` 就是一个普通命令对象，不需要再包装：

```json
{"mid":"3","method":"command","params":{"command":{"screen":{"action":"open","area":"a1"}}}}
{"mid":"4","method":"command","params":{"command":{"web":{"area":"a1","url":"https://example.com/"}}}}
```

其他允许的包装键：`plugin`、`control`、`image`、`video`、`audio`、`text`、`document`、`speech`、`bgm`。只读查询：`{"system":"info"}`、`{"system":"lan"}`。全局设置、重启、重新注册和切换工作模式不对 Agent 开放，会得到 `agent command not allowed`。作用于未被允许区域的命令会得到 `agent area not allowed`。

### 常用投放参数（必须按字段使用）

- “第一个显示区域”指 `screen.list` 返回的 `areas[0]`，不要根据名字猜测。
- 内容用对应的媒体命令投放，不要用 `control` 投放内容。
- 文本：`{"text":{"area":"a1","content":"你好"}}`，文本字段是 `content`，不是 `text`、`value` 或 `message`。
- 图片：`{"image":{"area":"a1","url":"https://example.com/a.png"}}`
- 视频：`{"video":{"area":"a1","url":"https://example.com/a.mp4"}}`
- 音频：`{"audio":{"area":"a1","url":"https://example.com/a.mp3"}}`
- 文档：`{"document":{"area":"a1","url":"https://example.com/a.pdf"}}`
- 插件：`{"plugin":{"area":"a1","name":"clock","vars":{}}}`，`plugin` 使用 `name` 和可选的 `vars`。
- web、image、video、audio、document 的地址字段都是 `url`。
- `control` 只操作已经显示的内容：播放、音量、翻页、刷新、`send` 等。
- 失败时读取 `error.message`，或命令回复的 `result.ret` / `error.msg`：`result.ret` 为 `"error"` 时，原因在 `result.msg` 中；不要断定命令已废弃，也不要猜测字段。

### agent.show / agent.update / agent.reset

内置的工作界面不需要插件。参数：`area`、`title`、`status`、`mood`、`online`、`theme`、`progress`、`steps`、`cards`、`approval`。

- `area` 省略时使用默认区域。
- `progress`：0 到 100；-1 隐藏进度条；0 显示不确定进度。
- `theme`：`dark` 或 `light`。
- `mood` 共九种：`neutral`、`happy`、`working`、`thinking`、`confused`、`frown`、`success`、`error`、`offline`。
- 步骤 `steps` 中每项为 `{title, status}`，状态为 `pending`、`active`、`done`、`failed`。
- 卡片 `cards` 中每项有 `title` 和 `body`。
- 确认框 `approval` 为 `{id, title, body}`。用户点击后页面锁定选择，并推送事件 `agent.interaction`，其中 `data.action` 为 `allow` 或 `deny`，`data.approvalId` 为确认框的 `id`。该事件只通过 Agent WebSocket 推送，不会发送到云端。

```json
{"mid":"5","method":"agent.show","params":{"area":"a1","title":"助手","status":"正在分析","mood":"working","online":true,"progress":30,"steps":[{"title":"理解需求","status":"done"},{"title":"准备修改","status":"active"}],"cards":[{"title":"当前任务","body":"检查项目"}]}}
```

`agent.update` 只修改给出的字段，未给出的字段保持不变；`agent.reset` 恢复到最近一次 `agent.show` 的状态；`online:false` 显示离线状态。

### plugin.search / plugin.describe

- `plugin.search` 参数 `query`、`official`、`size`，优先搜索官方插件；结果中的 `has_agent` 表示自定义插件是否声明了 Agent 元数据。
- `plugin.describe` 在 `params.name` 中给出插件的 slug，返回清单和调用方法。
- Agent 约定：`agent.description`、`capabilities`、`vars`、`schemas`、`commands`（以 `cmd` 为键，每个命令列出全部参数）。官方插件在显示页的元素 `script#gp-agent[type="application/json"]` 中声明，自定义插件在 `data.agent` 中声明。
- 插件方法直接作为 `method` 调用，不经过 `command`：`{"mid":"6","method":"plugin.search","params":{"query":"时钟"}}`。

### 自定义插件本地闭环

- 先搜索官方插件，再用 `official:false` 搜索已有的自定义插件；确实需要时才用 `plugin.scaffold` 创建（`name`、`title`、`abstract`、`display`，可选 `panel`、`remote`、`data`、`permissions`）。
- 五种权限：`network`、`media`、`speech`、`report`、`control`。
- `plugin.read` 返回完整源码和元数据；`plugin.update` 带上 `expectedHash`，避免覆盖用户的修改。
- `plugin.preview` 在指定的 `area` 中预览。
- `plugin.versions` 和 `plugin.rollback` 管理按内容寻址的本地版本。
- 插件文件位于应用支持目录下的 `agent_plugins/<name>/`，用户可以在 Agent 中心查看和编辑。
- Agent 不能同步到云端：修改会清除审查标记，由用户审查源码和权限后手动同步到账号的私有插件，无需商店审核。草稿和版本可离线使用。

## 完整参数参考

以下是 Agent 可以使用的全部参数，与实现一致，不存在其他字段。除特别说明外，都通过 `method=command` 发送，命令对象放在 `params.command` 中。

### 通用规则

- `area` 是文本；`control` 的 `area` 也可以是文本列表。
- 内容命令默认使用默认区域；`screen` 的 open/close/show/hide/clear 默认作用于全部区域；`control` 默认作用于默认区域。
- 布尔值可写作 `true/false`、`1/0`、`"on"/"off"`、`"true"/"false"`。
- 数字可以写成数字文本；整数参数会舍去小数部分。
- 每次投放都从初始状态开始，不继承之前投放的任何状态。

### screen：区域与窗口

参数：`area`、`position`（`[top,left,width,height,layer?]`，单位像素）、`name`。区域名只能由字母和数字组成，`default` 为保留名。

- `add`：需要 `position`；`area` 省略时自动命名；`layer` 默认 0，越大越靠前。
- `update`：需要 `area` 和 `position`。
- `rename`：需要 `area` 和 `name`；默认区域随之改名。
- `remove`：需要 `area`；不能删除最后一个区域。
- `clear`：清除内容。
- `open`：打开区域，设置要求时恢复上次的内容。
- `close`：关闭区域，保留内容记录。
- `show`：显示，不重新加载。
- `hide`：隐藏，页面保持加载。
- `default`：带 `area` 时设置默认区域，不带时查询。
- `list`：返回位置、层级和状态（visible/hidden/closed）。
- `display`：返回各显示器在虚拟坐标中的矩形。
- `info`：带 `area` 时返回单个区域，否则返回列表；`{"screen":{"area":"a1"}}` 也是单区域查询。

### web：网页投放

- `area`：默认区域。
- `url`：HTTP 或 HTTPS 页面，或 `plugin://` 短链接；投放时必填。
- `method`：默认 `"GET"`。
- `data`：首次加载的请求体。
- `cookie`：按 URL 的域名设置，格式 `k=v; k2=v2`。
- `header`：对象，只用于首次加载。
- `vars`：注入为 `window.glimmerPane.data`，随内容保存。
- `cache`：默认 true；false 时既不读也不写媒体缓存，并删除该 URL 的缓存。
- `interval`：刷新间隔秒数，0 停止；新的投放会清除旧的定时器。
- `{"web":{"area":"a1"}}` 不带 `url` 时返回当前内容，没有内容时返回 `{}`。

### plugin：现有插件投放与实时命令

- `area`：文本或列表，默认区域。
- `name`：插件 slug，必填。
- `v`：云端更新时间或版本，用于区分缓存。
- `vars`：投放时注入，实时命令时合并到 params。
- `cmd`：给出时表示向正在显示的插件发送实时命令，而不是重新投放。
- `params`：默认 `{}`；自定义字段也可以直接放在插件对象中。
- 只有当区域正在显示该插件时才使用 `cmd`；新建插件前先搜索。

### 内容投放公共参数

五种内容类型都接受 `area`；地址类型接受 `cache`（同 web）。直接写文本值是地址或文本的简写，例如 `{"text":"你好"}`。

- image：`url`，`fit`（默认 contain；可选 contain/cover/fill/none/original/scale-down），`zoom`（默认 1），`panx`/`pany`（默认 0，百分比）。
- document：`url`，`page`（默认 1），`zoom`（默认 1），使用内置 pdf.js 显示。
- video：`url`，`loop`（默认 true），`volume`（默认 60，0~100），`fit`（contain 或 cover），`mask`（默认 false；隐藏画面，保留音频控制），`bar`（默认 true；自带控制条）。
- audio：`url`，`loop`（默认 true），`volume`（默认 60），`bar`（默认 true）；也可以播放视频文件的声音。
- text：`content`（必填），`wrap`（默认 true；false 时以跑马灯滚动），`padding`（默认 "10%"），`color`（默认 "#ffffff"），`bg`（默认 "#000000"），`zoom`（默认 1）。
- 投放时的值是初始状态，运行中的修改请使用 `control`。

### control：运行中操控

保留参数：`area`（文本或列表，默认区域）、`delta`（默认 false；数字按增量处理）、`action`。其他参数直接平铺在 control 对象中：

- `scroll`：`[x,y]`、`"x,y"` 或一个数字；`scroll_x`、`scroll_y`。
- `zoom`：倍数；与 delta 一起时相乘。
- `pan`：`[x,y]` 或 `"x,y"`，区域的百分比。
- `fit`：图片支持所有投放模式；视频为 contain/cover。
- `size`：文字大小倍数，限制在 0.2~8。
- `padding`：非负百分比；不支持 delta。
- `page`：至少为 1；delta 时为 ±N。
- `volume`：0~100，delta 时会被限制在范围内。
- `seek`：秒，不小于 0。
- `refresh`：空、`"auto"` 或 `"force"`；不支持 delta。
- `interval`：秒，≥ 0；不支持 delta。
- `send`：任意 JSON，交给页面的 `GP.onCommand` 或 `glimmerpane` 页面事件。
- 动作：`play`、`pause`、`stop`（暂停并回到开头）、`toggle` 用于视频和音频；`back`、`forward` 用于网页；`reset` 回到投放时的状态。
- 不适用于当前内容的动作返回 `unsupported`。

### speech：语音播报

- `text`：非空；先进先出队列，最多 20 条。
- `lang`：默认来自设置或系统；与 text 一起时只对本条生效，不带 text 时保存为设置。
- `volume`：0~100，默认为设置值或 60；规则同上。
- `rate`：建议 0.5~2.0，默认为设置值或 1.0；规则同上。
- `repeat`：默认 1。
- `engine`：只允许 `"system"`，否则不要传。
- `stop`、`pause`、`resume`、`clear`：各自写成 1；分别为停止当前条并继续、暂停并保留队列、继续、停止并清空队列。
- 开始和结束通过 `progress` 在命令的 `mid` 下返回，分别为 `"1/2"` 和 `"2/2"`。

### bgm：背景音乐

- 没有区域，不占用显示区域。
- 文本形式：`"stop"`（结束当前条，队列继续）、`"pause"`、`"resume"`、`"toggle"`、`"clear"`（清空队列）。
- 对象字段：`url`（音频或视频地址，先进先出队列，最多 20 条）、`repeat`（默认 1；0 表示一直循环，直到 stop 或 clear）、`volume`（0~100；与 url 一起时只对本条生效，不带 url 时修改并保存全局音乐音量）、`seek`（秒；delta 时为相对值；不小于 0）、`delta`（默认 false；用于单独的音量调整和 seek）。

### 只读系统查询

- `{"system":"info"}`：返回脱敏后的系统信息，不含 key、secret、token 等字段。
- `{"system":"lan"}`：返回 `lip`、`lanIps` 和发现端口 `port`；它不是命令通道。
- `{"mode":""}`：查询工作模式。
- Agent 不能管理缓存、修改全局设置、重启、重新注册、切换模式或执行其他系统命令。

### Agent 专用方法参数

- `hello`、`ping`：无参数。
- `screen.list`、`screen.describe`：无参数。
- `agent.show`：可选 `area`；文本 `title`、`status`、`mood`、`theme`；布尔 `online`；数字 `progress`；列表 `steps`、`cards`；对象或 null `approval`。
- `agent.update`：同 `agent.show`，未给出的字段保持不变。
- `agent.reset`：只有可选的 `area`。
- `plugin.search`：`query`；`official` 默认 true；`size` 默认 30。
- `plugin.describe`：`name`；`official` 默认 true。
- `plugin.scaffold`：可选 `name`/`slug`；`title`、`abstract`、`icon`、`display`、`panel`、`remote`、`data`、`orient`、`permissions`。
- `plugin.read`：`name`。
- `plugin.update`：`name`；可选 `expectedHash`；以及 scaffold 的字段。
- `plugin.preview`：`name`；可选 `area`，默认区域。
- `plugin.versions`：`name`。
- `plugin.rollback`：`name`、`versionHash`。
- 进度：-1 隐藏，0 不确定，1~100 为百分比。
- 步骤：`{title 或 text, status}`；卡片：`{title, body 或 text}`。
- 确认框：`{id, title, body}`，可选的 `resolved` 只标记页面状态。
- scaffold 的名字为 3 到 40 个字母、数字、下划线或连字符，省略时自动生成；`display` 为 HTML 片段，省略时使用占位内容；`data` 为 JSON 对象或其文本；`orient`：0 任意，1 横屏，2 竖屏。
- Agent 没有同步到云端的方法。

### event / progress

- 设备事件以 `method=event` 推送，`params` 为事件对象：`{"name","area","data"}`，名称有 `open`、`close`、`state`、`change`、`content`、`toggle`、`resource`、`custom`、`user` 和 `agent.interaction`。
- Agent 自己命令的进度以 `method=progress` 推送，`params` 中带有该命令的 `mid`。
- 其他来源的命令和事件不会被 Agent 阻塞或占用。
)DOC";

} // namespace

// Builds the guide anew for the port given on each call, so a gateway that comes back on another
// port only needs to pass the new number; no finished text is cached. The port is not checked, and
// 0 or a negative number would be written into the addresses as it is, so call this once the real
// port is known. The device address is not filled in: <设备地址> stays in the result for the reader to
// replace.
QString agentProtocolDocument(int port)
{
    // The UTF-8 bytes are decoded on the first call only, and C++ makes the initialisation of a
    // local static safe when several threads arrive at once. The template keeps its port marker
    // and is const, because every later call starts from it. The source file and the compiler's
    // execution character set both have to be UTF-8, or the Chinese text would come out garbled.
    static const QString text = QString::fromUtf8(kDocument);
    return QString(text).replace(QStringLiteral("{port}"), QString::number(port));
}
