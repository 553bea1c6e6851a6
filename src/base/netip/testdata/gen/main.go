// Prints the expected results of the netip tests as tab-separated records (see ../golden.txt).
// Run once with `GO111MODULE=off go run main.go > ../golden.txt`; the build never runs it.
//
// Every field is escaped: bytes 0x20..0x7e except '\' pass through, '\' is written "\\",
// anything else as \xHH.
package main

import (
	"bufio"
	"fmt"
	"net/netip"
	"os"
	"strings"
)

var out = bufio.NewWriter(os.Stdout)

func esc(s string) string {
	var b strings.Builder
	for i := 0; i < len(s); i++ {
		c := s[i]
		switch {
		case c == '\\':
			b.WriteString(`\\`)
		case c >= 0x20 && c <= 0x7e:
			b.WriteByte(c)
		default:
			fmt.Fprintf(&b, `\x%02x`, c)
		}
	}
	return b.String()
}

func rec(fields ...string) {
	for i, f := range fields {
		if i > 0 {
			out.WriteByte('\t')
		}
		out.WriteString(esc(f))
	}
	out.WriteByte('\n')
}

func preds(a netip.Addr) string {
	var p []string
	add := func(ok bool, name string) {
		if ok {
			p = append(p, name)
		}
	}
	add(a.IsValid(), "IsValid")
	add(a.Is4(), "Is4")
	add(a.Is4In6(), "Is4In6")
	add(a.Is6(), "Is6")
	add(a.IsLoopback(), "IsLoopback")
	add(a.IsPrivate(), "IsPrivate")
	add(a.IsLinkLocalUnicast(), "IsLinkLocalUnicast")
	add(a.IsLinkLocalMulticast(), "IsLinkLocalMulticast")
	add(a.IsInterfaceLocalMulticast(), "IsInterfaceLocalMulticast")
	add(a.IsMulticast(), "IsMulticast")
	add(a.IsUnspecified(), "IsUnspecified")
	add(a.IsGlobalUnicast(), "IsGlobalUnicast")
	return strings.Join(p, ",")
}

func text(m interface{ MarshalText() ([]byte, error) }) string {
	b, err := m.MarshalText()
	if err != nil {
		return "ERR " + err.Error()
	}
	return string(b)
}

var addrInputs = []string{
	// IPv4
	"0.0.0.0", "1.2.3.4", "127.0.0.1", "127.255.255.254", "10.0.0.1", "10.255.255.255",
	"172.15.255.255", "172.16.0.0", "172.31.255.255", "172.32.0.0", "192.168.1.1", "192.167.1.1",
	"169.254.0.1", "169.253.0.1", "224.0.0.1", "224.0.1.1", "239.255.255.255", "240.0.0.0",
	"255.255.255.255", "255.255.255.254", "100.64.0.1", "8.8.8.8", "1.2.3.255", "1.2.255.255",
	// IPv4 errors
	"", "1", "1.2", "1.2.3", "1.2.3.4.5", "1.2.3.", ".1.2.3", "1..2.3", "01.2.3.4", "1.2.3.04",
	"1.2.3.00", "256.1.1.1", "1.2.3.256", "1.2.3.4a", "1.2.3.-4", "1.2.3.4 ", " 1.2.3.4",
	"1.2.3.4%eth0", "1.2.3.4/8", "1.2.3.0x4", "1.2.3.9999999999", "a.b.c.d", "1.2.3.4:80",
	"0.0.0.0.0", "00.0.0.0", "1.2.3.4\x00", "1.2.3.\xff", "1.2.3.\u00e9",
	// IPv6
	"::", "::1", "::2", "1::", "::ffff:1.2.3.4", "::ffff:0.0.0.0", "::ffff:127.0.0.1",
	"::ffff:10.1.2.3", "::ffff:169.254.1.1", "::ffff:224.0.0.1", "::ffff:255.255.255.255",
	"::ffff:0102:0304", "::1.2.3.4", "::ffff:1:2", "0:0:0:0:0:ffff:1.2.3.4",
	"2001:db8::1", "2001:DB8::1", "2001:0db8:0000:0000:0000:0000:0000:0001",
	"2001:db8:0:0:1:0:0:1", "2001:db8:0:1:1:1:1:1", "2001:0:0:1:0:0:0:1", "1:0:0:2:0:0:3:4",
	"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "1::8", "1:0::0:8",
	"0:0:0:0:0:0:0:0", "0:0:0:0:0:0:0:1", "fe80::1", "fe80::1%eth0", "fe80::1%", "febf::1",
	"fec0::1", "fe80::1%eth0%x", "fe80::1%\xff", "::%eth0", "::1%lo", "ff01::1", "ff02::1",
	"ff02::2%eth0", "ff05::1", "ff0e::1", "ff12::1", "ff11::1", "fc00::1", "fd12:3456::1",
	"fe00::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe",
	"0:0:0:0:0:0:0:ffff", "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5::1.2.3.4", "::1:2:3:4:5:1.2.3.4",
	"64:ff9b::1.2.3.4", "2001:db8::%1", "::ffff:1.2.3.4%eth0",
	// IPv6 errors
	":", ":::", "::1::", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8::",
	"::1:2:3:4:5:6:7:8", "1:2:3:4::5:6:7:8", "12345::1", "1ffff::1", "g::1", "1:2:3:",
	"1:", ":1", ":1:2", "1:2:3:4:5:6:7:1.2.3.4", "1:2:3:4:5:6:1.2.3", "1:2:3:4:5:6:1.2.3.4.5",
	"::1.2.3.4:5", "::1.2.3.04", "1.2.3.4::", "::ffff:1.2.3.4x", "2001:db8::1 ", "[::1]",
	"::1/128", "fe80::1%eth0/64", "%eth0", "%", "1:2:3:4:5:6:7:8%", "::ffff:256.1.1.1",
	"0x1::", "1::2::3", "1:::2", "abcd", "abcde::", "::abcde", "1:2:3:4:5:6:7:8:",
	"1.2.3.4::1", "00001::1", "::00000", "0000f::", "::ffff:1.2.3.4%", "::1.2.3.4%eth0", "1::1.2.3.4.5",
	"1:2:3:4:5:6:7:8:1.2.3.4", "1::2:3:4:5:6:1.2.3.4", "::ffff:1.2.3", "1.2.3.4%", "::%", "::1%%",
}

var probes = []string{
	"0.0.0.0", "10.0.0.0", "10.1.2.3", "10.255.255.255", "11.0.0.0", "192.168.1.1",
	"192.168.1.128", "255.255.255.255", "::", "::1", "::ffff:10.1.2.3", "2001:db8::1",
	"2001:db8:ffff::1", "2001:db9::", "fe80::1", "fe80::1%eth0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
}

var prefixInputs = []string{
	"10.0.0.0/8", "10.1.2.3/8", "0.0.0.0/0", "1.2.3.4/32", "1.2.3.4/31", "192.168.1.0/24",
	"192.168.1.128/25", "::/0", "::1/128", "2001:db8::/32", "2001:db8::1/64", "2001:db8::/31",
	"fe80::/10", "::ffff:10.0.0.0/104", "::ffff:10.0.0.0/120", "::ffff:0:0/96", "255.255.255.255/1",
	"2001:db8::/48", "2001:db8:ffff::/48", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/127",
	// errors
	"", "10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/+8",
	"10.0.0.0/08", "10.0.0.0/00", "10.0.0.0/0", "10.0.0.0/8/8", "10.0.0.0/a", "10.0.0.0/ 8",
	"1.2.3/8", "fe80::1%eth0/64", "fe80::1%/64", "/8", "10.0.0.0/99999999999999999999",
	"10.0.0.0/9223372036854775807", "10.0.0.0/9223372036854775808", "::/0128", "1.2.3.4/32 ",
	"[::1]/64", "1.2.3.4/8%eth0",
}

var overlapInputs = []string{
	"10.0.0.0/8", "10.1.0.0/16", "11.0.0.0/8", "0.0.0.0/0", "10.1.2.3/32", "::/0",
	"::ffff:10.0.0.0/104", "2001:db8::/32", "2001:db8:1::/48", "2001:db9::/32", "10.1.2.3/8",
}

var addrPortInputs = []string{
	"1.2.3.4:80", "1.2.3.4:0", "1.2.3.4:65535", "0.0.0.0:1", "[::1]:80", "[::]:0",
	"[fe80::1%eth0]:80", "[::ffff:1.2.3.4]:443", "[2001:db8::1]:08080", "1.2.3.4:0080",
	// errors
	"", "1.2.3.4", "1.2.3.4:", ":80", "1.2.3.4:65536", "1.2.3.4:-1", "1.2.3.4:+1", "1.2.3.4:8a",
	"1.2.3.4: 80", "[1.2.3.4]:80", "::1:80", "[::1]80", "[::1:80", "::1]:80", "[::1]:",
	"[]:80", "[::1]:99999999999999999999", "1.2.3:80", "[fe80::1%]:80", "[fe80::1%eth0]:80x",
	"1.2.3.4:80:80", "[::1]:80]", "[[::1]]:80", "a:80",
}

func main() {
	defer out.Flush()
	for _, s := range addrInputs {
		a, err := netip.ParseAddr(s)
		if err != nil {
			rec("addr", s, "err="+err.Error())
			continue
		}
		b := a.As16()
		rec("addr", s, "str="+a.String(), "exp="+a.StringExpanded(),
			fmt.Sprintf("bytes=%x", b[:]), "zone="+a.Zone(), fmt.Sprintf("bitlen=%d", a.BitLen()),
			"pred="+preds(a), "next="+a.Next().String(), "prev="+a.Prev().String(),
			"unmap="+a.Unmap().String(), "text="+text(a))
		for _, bits := range []int{-1, 0, 1, 7, 8, 9, 24, 31, 32, 33, 64, 120, 127, 128, 129} {
			p, err := a.Prefix(bits)
			if err != nil {
				rec("addrprefix", s, fmt.Sprint(bits), "err="+err.Error())
			} else {
				rec("addrprefix", s, fmt.Sprint(bits), "str="+p.String())
			}
		}
	}
	// The zero Addr.
	var z netip.Addr
	rec("zeroaddr", "str="+z.String(), "exp="+z.StringExpanded(), "pred="+preds(z),
		"next="+z.Next().String(), "prev="+z.Prev().String(), "text="+text(z),
		fmt.Sprintf("bitlen=%d", z.BitLen()))

	rec(append([]string{"probes"}, probes...)...)
	for _, s := range prefixInputs {
		p, err := netip.ParsePrefix(s)
		if err != nil {
			rec("prefix", s, "err="+err.Error())
			continue
		}
		var c strings.Builder
		for _, q := range probes {
			if p.Contains(netip.MustParseAddr(q)) {
				c.WriteByte('1')
			} else {
				c.WriteByte('0')
			}
		}
		rec("prefix", s, "str="+p.String(), "addr="+p.Addr().String(),
			fmt.Sprintf("bits=%d", p.Bits()), "masked="+p.Masked().String(),
			fmt.Sprintf("single=%v", p.IsSingleIP()), "text="+text(p), "contains="+c.String())
	}
	for _, a := range overlapInputs {
		for _, b := range overlapInputs {
			pa, pb := netip.MustParsePrefix(a), netip.MustParsePrefix(b)
			rec("overlaps", a, b, fmt.Sprint(pa.Overlaps(pb)))
		}
	}
	// PrefixFrom with lengths out of range, and with a zone.
	for _, s := range []string{"1.2.3.4", "::1", "fe80::1%eth0", "::ffff:1.2.3.4"} {
		for _, bits := range []int{-1, 0, 32, 33, 128, 129} {
			p := netip.PrefixFrom(netip.MustParseAddr(s), bits)
			rec("prefixfrom", s, fmt.Sprint(bits), "str="+p.String(), fmt.Sprintf("bits=%d", p.Bits()),
				fmt.Sprintf("valid=%v", p.IsValid()), "text="+text(p), "masked="+p.Masked().String())
		}
	}
	var zp netip.Prefix
	rec("zeroprefix", "str="+zp.String(), fmt.Sprintf("bits=%d", zp.Bits()), "text="+text(zp),
		"masked="+zp.Masked().String())

	for _, s := range addrPortInputs {
		ap, err := netip.ParseAddrPort(s)
		if err != nil {
			rec("addrport", s, "err="+err.Error())
			continue
		}
		rec("addrport", s, "str="+ap.String(), "addr="+ap.Addr().String(),
			fmt.Sprintf("port=%d", ap.Port()), "text="+text(ap))
	}
	var zap netip.AddrPort
	rec("zeroaddrport", "str="+zap.String(), "text="+text(zap))
	zp80 := netip.AddrPortFrom(netip.Addr{}, 80)
	rec("zeroaddrport80", "str="+zp80.String(), "text="+text(zp80))

	// The total order over a mixed list; "" stands for the zero Addr.
	order := []string{"::1", "1.2.3.4", "", "fe80::1%eth1", "fe80::1%eth0", "fe80::1",
		"::ffff:1.2.3.4", "10.0.0.1", "0.0.0.0", "::", "2001:db8::1", "fe80::1%a",
		"255.255.255.255", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "1.2.3.5", "fe80::2"}
	addrs := make([]netip.Addr, len(order))
	for i, s := range order {
		if s != "" {
			addrs[i] = netip.MustParseAddr(s)
		}
	}
	idx := make([]int, len(order))
	for i := range idx {
		idx[i] = i
	}
	for i := 1; i < len(idx); i++ {
		for j := i; j > 0 && addrs[idx[j-1]].Compare(addrs[idx[j]]) > 0; j-- {
			idx[j-1], idx[j] = idx[j], idx[j-1]
		}
	}
	sorted := []string{"sort"}
	for _, i := range idx {
		sorted = append(sorted, order[i])
	}
	rec(sorted...)
}
