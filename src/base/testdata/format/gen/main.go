// Command gen prints the expected outputs that base/format_test.cc and base/strings_test.cc
// compare against, using Go's fmt and strconv as the oracle, and the printable-rune table that
// base/strings.cc embeds. Run it from this directory:
//
//	go run . ..
//
// It writes ../golden.tsv, ../strings.tsv and ../../../strings_print_table.inc. The C++ side
// defines a value with the same meaning for every value id used here.
package main

import (
	"fmt"
	"math"
	"os"
	"path/filepath"
	"regexp"
	"strconv"
	"strings"
	"unicode/utf8"
)

// The values, by id. Go int is 64-bit: the C++ side uses int for the small ones and int64_t
// where a value is typed int64 here.
var values = map[string]any{
	"nil":        nil,
	"t":          true,
	"f":          false,
	"i0":         0,
	"i5":         5,
	"in5":        -5,
	"i8":         8,
	"in8":        -8,
	"i255":       255,
	"i1234567":   1234567,
	"i64max":     int64(math.MaxInt64),
	"i64min":     int64(math.MinInt64),
	"u64max":     uint64(math.MaxUint64),
	"u8_200":     uint8(200),
	"i8min":      int8(-128),
	"u16":        uint16(65535),
	"ibig":       10000000,
	"r_a":        'a',
	"r_nl":       '\n',
	"r_quote":    '\'',
	"r_e":        'é',
	"r_emoji":    rune(0x1F600),
	"r_2028":     rune(0x2028),
	"r_bad":      rune(0x110000),
	"r_sur":      rune(0xD800),
	"r_neg":      rune(-1),
	"f0":         0.0,
	"fneg0":      math.Copysign(0, -1),
	"f1":         1.0,
	"fn1_5":      -1.5,
	"f3_14":      3.14159,
	"f2_5":       2.5,
	"f100":       100.0,
	"f1e6":       1e6,
	"f123456":    123456.0,
	"f1e20":      1e20,
	"f1e21":      1e21,
	"f123456789": 123456789.0,
	"f1em4":      1e-4,
	"f1em5":      1e-5,
	"f0_1":       0.1,
	"fthird":     1.0 / 3,
	"fbig":       math.MaxFloat64,
	"fsmall":     5e-324,
	"finf":       math.Inf(1),
	"fninf":      math.Inf(-1),
	"fnan":       math.NaN(),
	"f32_01":     float32(0.1),
	"f32_big":    float32(16777216.0),
	"s_empty":    "",
	"s_abc":      "abc",
	"s_utf8":     "héllo, 世界",
	"s_ctl":      "a\tb\nc\x00\x7f\a\b\f\v\r",
	"s_bad":      "\xff\xfe a\x80 \xe2\x82",
	"s_emoji":    "😀👍🏽",
	"s_2028":     "x\u2028y\u00a0z",
	"s_fffd":     "\uFFFD",
	"s_bq":       "back`quote",
	"s_quote":    `say "hi" \ ok`,
	"s_bom":      "\ufeffx",
	"s_long":     "The quick brown fox",
	"s_cr":       "a\rb",
	"s_tab":      "a\tb",
	"s_nonprint": "\u00ad\u200b\U000e0001\u0378",
	"b_abc":      []byte("abc\x00\xff"),
	"b_empty":    []byte{},
	"sl_int":     []int{1, 2, 3},
	"sl_str":     []string{"a", "b c"},
	"sl_empty":   []int{},
	"sl_f":       []float64{1.5, 2, 1e21},
	"sl_bool":    []bool{true, false},
	"m_si":       map[string]int{"b": 2, "a": 1, "c": 3},
	"m_is":       map[int]string{10: "x", 2: "y", -1: "z"},
	"m_empty":    map[string]int{},
}

type row struct {
	args   []string
	format string
}

var rows []row

// Addresses differ from run to run, so %p cases stay out of the table.
var pointerVerb = regexp.MustCompile(`%[-+# 0-9.]*p`)

func add(format string, args ...string) { rows = append(rows, row{args, format}) }

func cross(verbs []string, flags []string, widths []string, precs []string, ids ...string) {
	for _, id := range ids {
		for _, fl := range flags {
			for _, w := range widths {
				for _, p := range precs {
					for _, v := range verbs {
						add("%"+fl+w+p+v, id)
					}
				}
			}
		}
	}
}

func main() {
	dir := ".."
	if len(os.Args) > 1 {
		dir = os.Args[1]
	}
	flags := []string{"", "+", "-", "#", "0", " ", "+0", "-0", "# ", "+ "}
	widths := []string{"", "8", "1"}
	precs := []string{"", ".0", ".3", ".12"}
	allVerbs := []string{"v", "s", "q", "d", "x", "X", "o", "O", "b", "e", "E", "f", "F",
		"g", "G", "t", "c", "U", "p", "T", "z"}

	ints := []string{"i0", "i5", "in5", "i255", "i1234567", "i64max", "i64min", "u64max",
		"u8_200", "i8min", "u16"}
	cross([]string{"v", "d", "x", "X", "o", "O", "b", "c", "q", "U"}, flags, widths, precs, ints...)
	cross([]string{"c", "q", "U", "v", "x"}, []string{"", "+", "#", "-"}, []string{"", "6"},
		[]string{"", ".6"}, "r_a", "r_nl", "r_quote", "r_e", "r_emoji", "r_2028", "r_bad",
		"r_sur", "r_neg")
	floats := []string{"f0", "fneg0", "f1", "fn1_5", "f3_14", "f2_5", "f100", "f1e6", "f123456",
		"f1e20", "f1e21", "f123456789", "f1em4", "f1em5", "f0_1", "fthird", "fbig", "fsmall",
		"finf", "fninf", "fnan", "f32_01", "f32_big"}
	cross([]string{"v", "e", "E", "f", "F", "g", "G", "b", "x", "X"}, flags, widths,
		[]string{"", ".0", ".3", ".12"}, floats...)
	cross([]string{"f", "e", "g"}, []string{""}, []string{""}, []string{".17", ".20", ".30"},
		"f0_1", "fthird", "fbig", "fsmall")
	strs := []string{"s_empty", "s_abc", "s_utf8", "s_ctl", "s_bad", "s_emoji", "s_2028",
		"s_fffd", "s_bq", "s_quote", "s_bom", "s_long", "s_cr", "s_tab", "s_nonprint"}
	cross([]string{"v", "s", "q", "x", "X"}, []string{"", "+", "-", "#", "0", " ", "# ", "+#"},
		[]string{"", "8", "30"}, []string{"", ".0", ".2", ".5"}, strs...)
	cross([]string{"v", "s", "q", "x", "X", "d"}, []string{"", "#", " ", "# ", "+", "-"},
		[]string{"", "6", "12"}, []string{"", ".2"}, "b_abc", "b_empty")
	cross([]string{"v", "t", "s", "d", "q"}, []string{"", "-", "#", "0"}, []string{"", "7"},
		[]string{"", ".2"}, "t", "f")
	comp := []string{"sl_int", "sl_str", "sl_empty", "sl_f", "sl_bool", "m_si", "m_is", "m_empty"}
	cross([]string{"v", "d", "s", "q", "x", "X", "o", "e", "t"}, []string{"", "+", "#", "-"},
		[]string{"", "4"}, []string{"", ".1"}, comp...)
	// Every verb on one value of each kind: bad-verb forms and %T.
	cross(allVerbs, []string{"", "#", "5", "-5", ".1"}, []string{""}, []string{""},
		"nil", "t", "i5", "u8_200", "r_a", "f3_14", "f32_01", "s_abc", "b_abc", "sl_int",
		"sl_str", "m_si")

	// Missing and extra operands, bad verbs, '*' width and precision.
	add("%d %d", "i5")
	add("%d", "i5", "s_abc", "f3_14")
	add("%d", "i5", "nil", "sl_int")
	add("%v %v %v")
	add("hello", "i5")
	add("%s and %q", "s_abc")
	add("%", "i5")
	add("%-", "i5")
	add("%5.2", "i5")
	add("%.", "i5")
	add("%#", "i5")
	add("abc%")
	add("%!", "i5")
	add("%z", "i5")
	add("%ä", "i5")
	add("%\xff", "i5")
	add("%%", "i5")
	add("%%")
	add("%-10%|%05%", "i5")
	add("%*d", "i8", "i5")
	add("%*d", "in8", "i5")
	add("%-*d|", "i8", "i5")
	add("%0*d", "i8", "i5")
	add("%0*d", "in8", "i5")
	add("%.*f", "i5", "f3_14")
	add("%.*f", "in5", "f3_14")
	add("%*.*f|", "i8", "i5", "f3_14")
	add("%*d", "s_abc", "i5")
	add("%.*d", "s_abc", "i5")
	add("%*d", "ibig", "i5")
	add("%.*d", "ibig", "i5")
	add("%*d", "f3_14", "i5")
	add("%*d", "u8_200", "i5")
	add("%*d", "i64max", "i5")
	add("%*d", "u64max", "i5")
	add("%*d")
	add("%.*d", "i5")
	add("%*s|", "i8", "s_utf8")
	add("%-8s|", "s_utf8")
	add("%8q|", "s_emoji")
	add("%99999999999d", "i5")
	add("%.99999999999d", "i5")
	add("%012.3d|%-012d|%+.5d|% 08d", "i5", "in5", "i5", "in5")
	add("%#08x|%#-8o|%#b|%#X|%#o", "i255", "i8", "i5", "i255", "i0")
	add("%x %X %#x %# x", "s_utf8", "s_utf8", "s_abc", "s_abc")
	add("%T %T %T %T %T %T", "i5", "s_abc", "f3_14", "sl_int", "m_si", "nil")
	add("%10T|%-10T|%.3T", "i5", "s_abc", "sl_str")
	add("%v|%5v|%-5v|%d|%s", "nil", "nil", "nil", "nil", "nil")
	add("%w", "i5")
	add("%w", "s_abc")
	add("%!w %w", "nil")
	add("%c|%c|%c", "r_a", "i1234567", "in5")
	add("%U|%#U|%#U|%#.8U", "r_emoji", "r_emoji", "r_nl", "r_a")
	add("%q|%+q|%#q|%#+q", "s_utf8", "s_utf8", "s_utf8", "s_utf8")
	add("%#q|%#q|%#q", "s_bq", "s_tab", "s_bom")
	add("%6.2f|%-8.3e|%+g|% g|%08.3f|%-08.3f|%+08g", "f3_14", "f3_14", "f3_14", "f3_14", "fn1_5", "fn1_5", "finf")
	add("%08v|%-8v|%+v|% v|%08v", "fnan", "fnan", "fnan", "fnan", "fninf")
	add("%#g|%#.3g|%#e|%#.0f|%#.0e|%#v|%#x", "f1", "f100", "f1", "f2_5", "f2_5", "f1", "f1")
	add("%v %v %v %v %v", "f1e6", "f1e20", "f1e21", "f1em4", "f1em5")
	add("%05s|%-05s|%05q|%05x", "s_abc", "s_abc", "s_abc", "s_abc")
	add("%05t|%05v", "t", "sl_int")

	var b strings.Builder
	b.WriteString("# Generated by gen/main.go with Go's fmt: args\tformat\texpected (Go-quoted).\n")
	for _, r := range rows {
		args := make([]any, len(r.args))
		for i, id := range r.args {
			v, ok := values[id]
			if !ok {
				panic("unknown value id " + id)
			}
			args[i] = v
		}
		out := fmt.Sprintf(r.format, args...)
		if pointerVerb.MatchString(r.format) || strings.Contains(out, "0xc0") {
			continue // addresses differ from run to run
		}
		ids := strings.Join(r.args, ",")
		if ids == "" {
			ids = "-"
		}
		fmt.Fprintf(&b, "%s\t%s\t%s\n", ids, strconv.Quote(r.format), strconv.Quote(out))
	}
	must(os.WriteFile(filepath.Join(dir, "golden.tsv"), []byte(b.String()), 0o644))

	writeStrings(dir)
	writePrintTable(filepath.Join(dir, "..", "..", "strings_print_table.inc"))
}

func must(err error) {
	if err != nil {
		panic(err)
	}
}

// writeStrings writes one line per (function, input): func\thex(input)\tresult, where result is
// the Go-quoted output, "true"/"false", or "ERR <text>".
func writeStrings(dir string) {
	inputs := []string{
		"", "abc", "héllo, 世界", "a\tb\nc\x00\x7f\a\b\f\v\r\\\"'", "\xff\xfe a\x80 \xe2\x82",
		"😀👍🏽", "x\u2028y\u00a0z", "\uFFFD", "back`quote", "\ufeffx", "\u00ad\u200b\U000e0001\u0378",
		"\xed\xa0\x80", "\xc0\x80", "\xf4\x90\x80\x80", "\xf0\x9f\x98", "a\rb", "\u0085\u061c",
		"\U0010ffff", "\U0001f1e6\U0001f1e8",
	}
	unq := []string{
		`""`, `"abc"`, `"a\tb\nc"`, `"\a\b\f\n\r\t\v\\\"'"`, `"\x41\x7f\xff"`, `"\101\000\377"`,
		`"\400"`, `"\08"`, `"\u00e9\U0001F600"`, `"\ud800"`, `"\U00110000"`, `"\xg0"`, `"\q"`,
		`"\'"`, `'\"'`, `'a'`, `'ab'`, `'é'`, `'\n'`, `'\x80'`, `'\377'`, `'\u2028'`, `''`, `'''`,
		"`raw \\n text`", "`a\rb`", "`a`b`", `"unterminated`, `"`, `a`, `"a"b"`, "\"a\nb\"",
		`"a"x`, `"héllo"`, "\"\xff\"", "'\xff'", `'\ud800'`, `"\u12"`, `"\`, `"\"`, `"tab	in"`,
		"`\xff`", `"\U0001F600x"`,
	}
	var b strings.Builder
	b.WriteString("# Generated by gen/main.go with Go's strconv: func\thex(input)\tresult.\n")
	for _, s := range inputs {
		fmt.Fprintf(&b, "Quote\t%x\t%s\n", s, strconv.Quote(strconv.Quote(s)))
		fmt.Fprintf(&b, "QuoteToASCII\t%x\t%s\n", s, strconv.Quote(strconv.QuoteToASCII(s)))
		fmt.Fprintf(&b, "CanBackquote\t%x\t%v\n", s, strconv.CanBackquote(s))
		fmt.Fprintf(&b, "ValidUTF8\t%x\t%v\n", s, utf8.ValidString(s))
		fmt.Fprintf(&b, "RuneCount\t%x\t%d\n", s, utf8.RuneCountInString(s))
		var dec []string
		for t := s; len(t) > 0; {
			r, n := utf8.DecodeRuneInString(t)
			dec = append(dec, fmt.Sprintf("%x/%d", r, n))
			t = t[n:]
		}
		fmt.Fprintf(&b, "DecodeRune\t%x\t%s\n", s, strings.Join(dec, ","))
	}
	for _, r := range []rune{'a', '\'', '"', '\\', '\n', 0, 0x7f, 'é', 0x2028, 0x1F600, 0xFFFD,
		0xD800, 0x110000, -1, 0xFEFF, 0xE0001} {
		fmt.Fprintf(&b, "QuoteRune\t%x\t%s\n", uint32(r), strconv.Quote(strconv.QuoteRune(r)))
		fmt.Fprintf(&b, "QuoteRuneToASCII\t%x\t%s\n", uint32(r), strconv.Quote(strconv.QuoteRuneToASCII(r)))
		fmt.Fprintf(&b, "EncodeRune\t%x\t%x\n", uint32(r), string(r))
	}
	for _, s := range unq {
		out, err := strconv.Unquote(s)
		if err != nil {
			fmt.Fprintf(&b, "Unquote\t%x\tERR %s\n", s, err)
		} else {
			fmt.Fprintf(&b, "Unquote\t%x\t%s\n", s, strconv.Quote(out))
		}
	}
	must(os.WriteFile(filepath.Join(dir, "strings.tsv"), []byte(b.String()), 0o644))
}

// writePrintTable writes the ranges of runes for which strconv.IsPrint is true.
func writePrintTable(path string) {
	var b strings.Builder
	b.WriteString("// Generated by src/base/testdata/format/gen with Go's strconv.IsPrint: the\n")
	b.WriteString("// inclusive ranges [lo, hi] of printable runes, sorted. Do not edit.\n")
	n := 0
	for r := rune(0); r <= utf8.MaxRune; r++ {
		if !strconv.IsPrint(r) {
			continue
		}
		lo := r
		for r+1 <= utf8.MaxRune && strconv.IsPrint(r+1) {
			r++
		}
		fmt.Fprintf(&b, "{0x%x, 0x%x},", lo, r)
		n++
		if n%4 == 0 {
			b.WriteString("\n")
		} else {
			b.WriteString(" ")
		}
	}
	b.WriteString("\n")
	must(os.WriteFile(path, []byte(b.String()), 0o644))
}
