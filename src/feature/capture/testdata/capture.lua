-- Dissects the capture stream's link type 147: the prefix (path, original source, original
-- destination), then the IP packet behind it.
local p = Proto("lkcap", "Capture prefix")
local f_path = ProtoField.uint16("lkcap.path", "Path")
local f_src = ProtoField.bytes("lkcap.orig_src", "Original source")
local f_dst = ProtoField.bytes("lkcap.orig_dst", "Original destination")
p.fields = { f_path, f_src, f_dst }

function p.dissector(buf, pinfo, tree)
  local t = tree:add(p, buf())
  t:add_le(f_path, buf(0, 2))
  local off = 2
  local sl = buf(off, 1):uint()
  off = off + 1
  if sl > 0 then t:add(f_src, buf(off, sl)) end
  off = off + sl
  local dl = buf(off, 1):uint()
  off = off + 1
  if dl > 0 then t:add(f_dst, buf(off, dl)) end
  off = off + dl
  Dissector.get("ip"):call(buf(off):tvb(), pinfo, tree)
end

DissectorTable.get("wtap_encap"):add(wtap.USER0, p)
