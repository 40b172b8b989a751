-- Wireshark dissector for the captures of rkcom's ports (RKCOM_TRACE=FILE): pcapng, one
-- interface per port, link type 147 (LINKTYPE_USER0). Each packet is a 4-byte header
--   byte 0 direction: 1 in (read by the port), 2 out (written by it)
--   byte 1 protocol:  0 text, 1 framed, 2 XMODEM-1K (the file sender)
--   byte 2 kind:      0 bytes of a line, 1 request, 2 answer (HTTP and USB exchanges)
--   byte 3 flags:     bit 0: framed check fields are 8-bit sums, not CRCs
-- and the bytes. Frames split across reads are put together: a frame is shown in the
-- packet where its last byte came. Use: wireshark -X lua_script:rkcom.lua FILE, or put
-- this file into Wireshark's Lua plugin folder.

local band = (bit32 or bit).band
local bxor = (bit32 or bit).bxor
local rshift = (bit32 or bit).rshift
local lshift = (bit32 or bit).lshift

local p = Proto("rkcom", "rkcom port capture")

local dirs = { [1] = "in (read by the port)", [2] = "out (written by the port)" }
local protocols = { [0] = "text", [1] = "framed", [2] = "XMODEM-1K" }
local kinds = { [0] = "line bytes", [1] = "request", [2] = "answer" }
local status = { [0] = "Bad", [1] = "Good" }

local f = {
    direction = ProtoField.uint8("rkcom.direction", "Direction", base.DEC, dirs),
    protocol = ProtoField.uint8("rkcom.protocol", "Protocol", base.DEC, protocols),
    kind = ProtoField.uint8("rkcom.kind", "Kind", base.DEC, kinds),
    flags = ProtoField.uint8("rkcom.flags", "Flags", base.HEX),
    checksum_mode = ProtoField.bool("rkcom.flags.checksum", "Check fields are 8-bit sums", 8, nil, 0x01),
    data = ProtoField.bytes("rkcom.data", "Bytes"),
    reassembled = ProtoField.framenum("rkcom.reassembled_from", "First bytes in frame"),

    line = ProtoField.string("rkcom.text.line", "Line"),
    piece = ProtoField.string("rkcom.text.piece", "Text without line end"),

    ftype = ProtoField.string("rkcom.framed.type", "Frame"),
    addr = ProtoField.uint8("rkcom.framed.addr", "Address", base.HEX),
    block = ProtoField.uint16("rkcom.framed.block", "Block number", base.DEC),
    blocks = ProtoField.uint16("rkcom.framed.blocks", "Blocks", base.DEC),
    len = ProtoField.uint8("rkcom.framed.len", "Length", base.DEC),
    fdata = ProtoField.bytes("rkcom.framed.data", "Data"),
    check = ProtoField.uint16("rkcom.framed.check", "Check field", base.HEX),
    check_status = ProtoField.uint8("rkcom.framed.check.status", "Check field status", base.DEC, status),
    ack_code = ProtoField.uint8("rkcom.framed.ack.code", "Acknowledgement code", base.DEC,
        { [15] = "next block" }),
    sys_len = ProtoField.uint8("rkcom.framed.sys.len", "Sys-control length", base.DEC),
    stray = ProtoField.uint8("rkcom.framed.stray", "Stray byte", base.HEX),
    broken = ProtoField.uint32("rkcom.broken", "Bytes of a broken-off frame", base.DEC),

    xtype = ProtoField.string("rkcom.xmodem.type", "XMODEM"),
    xblock = ProtoField.uint8("rkcom.xmodem.block", "Block number", base.DEC),
    xcomp = ProtoField.uint8("rkcom.xmodem.complement", "Block number complement", base.HEX),
    xcomp_status = ProtoField.uint8("rkcom.xmodem.complement.status", "Complement status", base.DEC, status),
    xdata = ProtoField.bytes("rkcom.xmodem.data", "Data"),
    xcrc = ProtoField.uint16("rkcom.xmodem.crc", "CRC", base.HEX),
    xcrc_status = ProtoField.uint8("rkcom.xmodem.crc.status", "CRC status", base.DEC, status),

    request = ProtoField.bytes("rkcom.request", "Request"),
    answer = ProtoField.bytes("rkcom.answer", "Answer"),
    object = ProtoField.string("rkcom.http.object", "Object"),
    can_object = ProtoField.uint16("rkcom.can.object", "CAN object", base.HEX),
    can_sub = ProtoField.uint8("rkcom.can.sub", "Sub-index", base.DEC),
    can_data = ProtoField.bytes("rkcom.can.data", "Written"),
    body = ProtoField.bytes("rkcom.http.body", "Body"),
}
p.fields = f

local e = {
    bad_check = ProtoExpert.new("rkcom.framed.check.bad", "Bad check field",
        expert.group.CHECKSUM, expert.severity.ERROR),
    bad_crc = ProtoExpert.new("rkcom.xmodem.crc.bad", "Bad XMODEM CRC",
        expert.group.CHECKSUM, expert.severity.ERROR),
    bad_comp = ProtoExpert.new("rkcom.xmodem.complement.bad", "Block number and complement disagree",
        expert.group.MALFORMED, expert.severity.ERROR),
    broken = ProtoExpert.new("rkcom.broken.expert", "Frame broken off",
        expert.group.SEQUENCE, expert.severity.WARN),
    stray = ProtoExpert.new("rkcom.framed.stray.expert", "Byte outside a frame",
        expert.group.MALFORMED, expert.severity.WARN),
    repeat_req = ProtoExpert.new("rkcom.framed.repeat", "Repeat request",
        expert.group.SEQUENCE, expert.severity.NOTE),
    nak = ProtoExpert.new("rkcom.xmodem.nak", "Block refused (NAK)",
        expert.group.SEQUENCE, expert.severity.NOTE),
}
p.experts = { e.bad_check, e.bad_crc, e.bad_comp, e.broken, e.stray, e.repeat_req, e.nak }

local interface_id = Field.new("frame.interface_id")
local interface_name = Field.new("frame.interface_name")

-- Longest text line shown whole; a longer one is shown in pieces.
local LONGEST_LINE = 4096
local FRAMED_BLOCK = 120

-- ---- check fields --------------------------------------------------------------------

local function mcrf4xx(s, from, to)
    local crc = 0xFFFF
    for i = from, to do
        crc = bxor(crc, s:byte(i))
        for _ = 1, 8 do
            if band(crc, 1) ~= 0 then crc = bxor(rshift(crc, 1), 0x8408) else crc = rshift(crc, 1) end
        end
    end
    return crc
end

local function checksum(s, from, to)
    local sum = 0
    for i = from, to do sum = sum + s:byte(i) end
    return (256 - sum % 256) % 256
end

local function crc16_xmodem(s, from, to)
    local crc = 0
    for i = from, to do
        crc = bxor(crc, lshift(s:byte(i), 8))
        for _ = 1, 8 do
            if band(crc, 0x8000) ~= 0 then crc = band(bxor(lshift(crc, 1), 0x1021), 0xFFFF)
            else crc = band(lshift(crc, 1), 0xFFFF) end
        end
    end
    return crc
end

-- ---- cutting a stream into units -----------------------------------------------------
-- Each returns the length of the unit at the front of s (0: incomplete) and its decoding,
-- a table of what to show.

local function take_text(s)
    local at = s:find("[\r\n]")
    if not at then
        if #s >= LONGEST_LINE then return LONGEST_LINE, { kind = "piece" } end
        return 0
    end
    if s:sub(at, at) == "\r" and s:sub(at + 1, at + 1) == "\n" then at = at + 1 end
    return at, { kind = "line" }
end

local function take_framed(s, flags)
    if #s < 2 then return 0 end
    local kind = rshift(s:byte(2), 6)
    if kind == 2 then
        if #s < 3 then return 0 end
        return 3, { kind = "ack" }
    elseif kind == 3 then
        local n = band(s:byte(2), 0x3F)
        if #s < 2 + n then return 0 end
        return 2 + n, { kind = "sys" }
    end
    if #s < 6 then return 0 end
    local len = s:byte(6)
    if len > FRAMED_BLOCK then return 1, { kind = "stray" } end
    if #s < 8 + len then return 0 end
    local want
    if band(flags, 1) ~= 0 then want = checksum(s, 1, 6 + len) else want = mcrf4xx(s, 1, 6 + len) end
    local got = s:byte(7 + len) + 256 * s:byte(8 + len)
    return 8 + len, { kind = "data", want = want, good = got == want }
end

local xmodem_names = { [0x04] = "EOT", [0x06] = "ACK", [0x15] = "NAK", [0x18] = "CAN", [0x43] = "C" }

local function take_xmodem(s)
    local b = s:byte(1)
    if b == 0x01 or b == 0x02 then
        local size = b == 0x01 and 128 or 1024
        if #s < 5 + size then return 0 end
        local want = crc16_xmodem(s, 4, 3 + size)
        local got = s:byte(4 + size) * 256 + s:byte(5 + size)
        return 5 + size, { kind = "block", size = size, want = want, good = got == want,
                           comp_good = (s:byte(2) + s:byte(3)) == 0xFF }
    end
    return 1, { kind = "control" }
end

-- ---- showing a unit ------------------------------------------------------------------

-- Adds one unit (its bytes in r, a range of the packet or of a reassembled buffer) to the
-- tree; returns its summary for the info column.
local function show(tree, r, proto, u)
    if proto == 0 then
        local text = r:raw():gsub("[\r\n]+$", "")
        tree:add(u.kind == "line" and f.line or f.piece, r, text)
        return text
    elseif proto == 1 then
        local t
        if u.kind == "stray" then
            t = tree:add(f.stray, r)
            t:add_proto_expert_info(e.stray)
            return "stray byte"
        end
        t = tree:add(p, r, "Framed " .. (u.kind == "data" and "data block" or u.kind == "ack" and "acknowledgement" or "sys-control frame"))
        t:add(f.addr, r:range(0, 1))
        if u.kind == "ack" then
            local code = r:range(2, 1):uint()
            t:add(f.ftype, r:range(1, 1), code == 15 and "ack-next" or "repeat-request")
            local c = t:add(f.ack_code, r:range(2, 1))
            if code ~= 15 then
                c:add_proto_expert_info(e.repeat_req)
                return "repeat request"
            end
            return "ack next"
        elseif u.kind == "sys" then
            local n = band(r:range(1, 1):uint(), 0x3F)
            t:add(f.ftype, r:range(1, 1), "sys-control")
            t:add(f.sys_len, r:range(1, 1), n)
            if n > 0 then t:add(f.fdata, r:range(2, n)) end
            return string.format("sys-control len %d", n)
        end
        local len = r:range(5, 1):uint()
        t:add(f.ftype, r:range(1, 1), "data")
        t:add(f.block, r:range(1, 2))
        t:add(f.blocks, r:range(3, 2))
        t:add(f.len, r:range(5, 1))
        if len > 0 then t:add(f.fdata, r:range(6, len)) end
        local c = t:add_le(f.check, r:range(6 + len, 2))
        t:add(f.check_status, r:range(6 + len, 2), u.good and 1 or 0)
        local summary = string.format("block %d/%d len %d", r:range(1, 2):uint(), r:range(3, 2):uint(), len)
        if not u.good then
            c:add_proto_expert_info(e.bad_check, string.format("Bad check field (expected 0x%04x)", u.want))
            summary = summary .. " [BAD CHECK]"
        end
        return summary
    end
    -- XMODEM-1K
    local b = r:range(0, 1):uint()
    if u.kind == "control" then
        local name = xmodem_names[b] or string.format("byte 0x%02x", b)
        local t = tree:add(f.xtype, r, name)
        if b == 0x15 then t:add_proto_expert_info(e.nak) end
        return name
    end
    local t = tree:add(p, r, "XMODEM block")
    t:add(f.xtype, r:range(0, 1), b == 0x01 and "SOH" or "STX")
    t:add(f.xblock, r:range(1, 1))
    local c = t:add(f.xcomp, r:range(2, 1))
    t:add(f.xcomp_status, r:range(2, 1), u.comp_good and 1 or 0)
    if not u.comp_good then c:add_proto_expert_info(e.bad_comp) end
    t:add(f.xdata, r:range(3, u.size))
    local k = t:add(f.xcrc, r:range(3 + u.size, 2))
    t:add(f.xcrc_status, r:range(3 + u.size, 2), u.good and 1 or 0)
    local summary = string.format("block %d (%d bytes)", r:range(1, 1):uint(), u.size)
    if not u.good then
        k:add_proto_expert_info(e.bad_crc, string.format("Bad XMODEM CRC (expected 0x%04x)", u.want))
        summary = summary .. " [BAD CRC]"
    end
    return summary
end

-- ---- state across packets -----------------------------------------------------------
-- streams[interface .. "/" .. direction]: bytes not yet part of a unit, their protocol and
-- the frame they began in. results[frame number]: what the first pass found in that
-- packet, shown again as it was when the packet is looked at later.
local streams, results

function p.init()
    streams, results = {}, {}
end

local function stream(key)
    local s = streams[key]
    if not s then
        s = { pending = "", proto = -1, first = 0 }
        streams[key] = s
    end
    return s
end

-- The first pass over a packet of line bytes: cuts the stream into units.
local function first_pass(pinfo, ifid, dir, proto, flags, data)
    local res = { units = {}, dropped = {} }
    -- In the framed protocol and XMODEM each side waits for the other before it writes:
    -- bytes of the other direction mean that a frame left unfinished there was broken off.
    local other = stream(ifid .. "/" .. (dir == 1 and 2 or 1))
    if #other.pending > 0 and other.proto ~= 0 then
        table.insert(res.dropped, { bytes = other.pending, first = other.first })
        other.pending = ""
    end
    local st = stream(ifid .. "/" .. dir)
    if #st.pending > 0 and st.proto ~= proto then
        table.insert(res.dropped, { bytes = st.pending, first = st.first })
        st.pending = ""
    end
    st.proto = proto
    local before = #st.pending
    if before == 0 then st.first = pinfo.number end
    local s = st.pending .. data
    local at = 1
    while at <= #s do
        local rest = s:sub(at)
        local n, u
        if proto == 0 then n, u = take_text(rest)
        elseif proto == 1 then n, u = take_framed(rest, flags)
        elseif proto == 2 then n, u = take_xmodem(rest)
        else n = 0 end
        if n == 0 then break end
        u.len = n
        if at - 1 >= before then
            u.offset = at - 1 - before  -- inside this packet's data
        else
            u.bytes = rest:sub(1, n)
            u.first = st.first
        end
        table.insert(res.units, u)
        at = at + n
        st.first = pinfo.number
    end
    st.pending = s:sub(at)
    return res
end

function p.dissector(tvb, pinfo, tree)
    if tvb:len() < 4 then return 0 end
    local dir, proto, kind, flags = tvb:range(0, 1):uint(), tvb:range(1, 1):uint(), tvb:range(2, 1):uint(),
        tvb:range(3, 1):uint()
    pinfo.cols.protocol = "rkcom"
    if dir == 1 then pinfo.p2p_dir = P2P_DIR_RECV elseif dir == 2 then pinfo.p2p_dir = P2P_DIR_SENT end
    local root = tree:add(p, tvb(), "rkcom, " .. (dirs[dir] or "?") .. ", " .. (protocols[proto] or "?"))
    root:add(f.direction, tvb:range(0, 1))
    root:add(f.protocol, tvb:range(1, 1))
    root:add(f.kind, tvb:range(2, 1))
    local fl = root:add(f.flags, tvb:range(3, 1))
    fl:add(f.checksum_mode, tvb:range(3, 1))
    local body = tvb:len() > 4 and tvb:range(4) or nil
    local arrow = dir == 1 and "<- " or "-> "

    if kind == 1 or kind == 2 then
        pinfo.cols.protocol = "rkcom " .. kinds[kind]
        if not body then
            pinfo.cols.info = arrow .. kinds[kind] .. ", empty"
            root:add(kind == 1 and f.request or f.answer, tvb:range(4, 0))
            return tvb:len()
        end
        local t = root:add(kind == 1 and f.request or f.answer, body)
        local raw = body:raw()
        local nul = raw:find("\0", 1, true)
        local name = interface_name()
        name = name and tostring(name.value) or ""
        if kind == 1 and name:sub(1, 4) == "can:" and #raw >= 3 then
            -- A CAN client's object transfer: object (low byte first), sub-index, what is written.
            t:add_le(f.can_object, body:range(0, 2))
            t:add(f.can_sub, body:range(2, 1))
            if #raw > 3 then t:add(f.can_data, body:range(3)) end
            pinfo.cols.info = string.format("%sobject %04X.%d%s", arrow, body:range(0, 2):le_uint(),
                body:range(2, 1):uint(), #raw > 3 and string.format(", %d bytes written", #raw - 3) or ", read")
        elseif kind == 1 and nul then
            t:add(f.object, body:range(0, nul - 1), raw:sub(1, nul - 1))
            if #raw > nul then t:add(f.body, body:range(nul)) end
            pinfo.cols.info = arrow .. "request " .. raw:sub(1, nul - 1) .. string.format(", %d bytes", #raw - nul)
        else
            pinfo.cols.info = arrow .. kinds[kind] .. string.format(", %d bytes", #raw)
        end
        return tvb:len()
    end

    pinfo.cols.protocol = "rkcom " .. (protocols[proto] or "?")
    if body then root:add(f.data, body) end
    local ifid = interface_id()
    ifid = ifid and ifid.value or 0
    local res = results[pinfo.number]
    if not res and pinfo.visited then res = { units = {}, dropped = {} } end
    if not res then
        res = first_pass(pinfo, ifid, dir, proto, flags, body and body:raw() or "")
        results[pinfo.number] = res
    end
    local info = {}
    for _, d in ipairs(res.dropped) do
        local r = ByteArray.new(d.bytes, true):tvb("Broken-off frame")()
        local t = root:add(f.broken, r, #d.bytes)
        t:add(f.reassembled, d.first)
        t:add_proto_expert_info(e.broken)
        table.insert(info, string.format("broken frame (%d bytes)", #d.bytes))
    end
    for _, u in ipairs(res.units) do
        local r
        if u.offset then
            r = body:range(u.offset, u.len)
        else
            r = ByteArray.new(u.bytes, true):tvb("Reassembled")()
        end
        local summary = show(root, r, proto, u)
        if u.first then root:add(f.reassembled, u.first) end
        table.insert(info, summary)
    end
    if #info == 0 then table.insert(info, string.format("%d bytes, frame continues", body and body:len() or 0)) end
    pinfo.cols.info = arrow .. table.concat(info, "; ")
    return tvb:len()
end

DissectorTable.get("wtap_encap"):add(wtap.USER0, p)
