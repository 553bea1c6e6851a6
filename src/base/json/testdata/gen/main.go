// Prints golden data for the encoding and JSON tests, using Go's standard library as the oracle.
// Run from this directory: go run . (writes ../encoding.tsv and ../golden.jsonl).
package main

import (
	"bytes"
	"encoding/base32"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"math"
	"os"
	"strings"
	"time"
)

func must(err error) {
	if err != nil {
		panic(err)
	}
}

var b64 = map[string]*base64.Encoding{
	"std":        base64.StdEncoding,
	"url":        base64.URLEncoding,
	"rawstd":     base64.RawStdEncoding,
	"rawurl":     base64.RawURLEncoding,
	"std-strict": base64.StdEncoding.Strict(),
	"raw-strict": base64.RawStdEncoding.Strict(),
}

var b32 = map[string]*base32.Encoding{
	"std":    base32.StdEncoding,
	"rawstd": base32.StdEncoding.WithPadding(base32.NoPadding),
}

func encodingCases(out *bytes.Buffer) {
	encIn := []string{"", "f", "fo", "foo", "foob", "fooba", "foobar", "\x00", "\xff\xfe\xfd",
		"\xfb\xff\xbf", "hello, world\n", "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"}
	for _, name := range []string{"std", "url", "rawstd", "rawurl"} {
		for _, in := range encIn {
			fmt.Fprintf(out, "b64enc\t%s\t%x\t%s\n", name, in, b64[name].EncodeToString([]byte(in)))
		}
	}
	for _, name := range []string{"std", "rawstd"} {
		for _, in := range encIn {
			fmt.Fprintf(out, "b32enc\t%s\t%x\t%s\n", name, in, b32[name].EncodeToString([]byte(in)))
		}
	}
	decIn := []string{"", "Zg==", "Zg=", "Zg", "Zm8=", "Zm8", "Zm9v", "Zm9vYg==", "Zm9vYmE=",
		"Zm9vYmFy", "Zh==", "Zm9=", "Zm8=\n", "Zm\r\n9v", "Z\ng==", "Zg=\n=", "Zg==Zg==", "Zg==x",
		"Z===", "====", "=", "Zm9v!", "Zm9v YmFy", "-_8=", "+/8=", "-_8", "+/8", "A", "AB", "ABC",
		"Zg=x", "Zm8==", "Zm9vYmFy\n", "\n\n", "Zm9vYmFy====", "Zh", "Zm9", "//==", "__==",
		"Zg==\r\n", "YWJj\nZGVm", "Zg\n==", "Zg=\r\n\r\n="}
	for _, name := range []string{"std", "url", "rawstd", "rawurl", "std-strict", "raw-strict"} {
		for _, in := range decIn {
			got, err := b64[name].DecodeString(in)
			res := fmt.Sprintf("ok:%x", got)
			if err != nil {
				res = "err:" + err.Error()
			}
			fmt.Fprintf(out, "b64dec\t%s\t%x\t%s\n", name, in, res)
		}
	}
	dec32 := []string{"", "MY======", "MZXQ====", "MZXW6===", "MZXW6YQ=", "MZXW6YTB", "MZXW6YTBOI======",
		"MY", "MZXQ", "MZXW6", "MZXW6YQ", "MZXW6YTBOI", "MY=====", "MY=======", "M=======",
		"MZX=====", "MZXW6Y==", "MY======X", "MY==\n====", "mzxq====", "MZXW1===", "MZXW6YTB\nOI======",
		"M", "MZX", "MZXW6Y", "MZ=Q====", "========", "MY======MY======"}
	for _, name := range []string{"std", "rawstd"} {
		for _, in := range dec32 {
			got, err := b32[name].DecodeString(in)
			res := fmt.Sprintf("ok:%x", got)
			if err != nil {
				res = "err:" + err.Error()
			}
			fmt.Fprintf(out, "b32dec\t%s\t%x\t%s\n", name, in, res)
		}
	}
	hexIn := []string{"", "00", "0aFf", "DEADbeef", "0", "abc", "zz", "0g", "g0", "a\x01", "\xff0",
		"0\xa0", "0\xad", "0\xe9", "00 1", "0G", "1x2", "12x"}
	for _, in := range hexIn {
		got, err := hex.DecodeString(in)
		res := fmt.Sprintf("ok:%x", got)
		if err != nil {
			res = "err:" + err.Error()
		}
		fmt.Fprintf(out, "hexdec\t-\t%x\t%s\n", in, res)
	}
}

type golden struct {
	Case string `json:"case"`
	In   string `json:"in,omitempty"`
	Out  string `json:"out"`
}

func emit(out *bytes.Buffer, c, in, res string) {
	b, err := json.Marshal(golden{c, in, res})
	must(err)
	out.Write(b)
	out.WriteByte('\n')
}

// Mirrors the Golden record of json_test.cc.
type Inner struct {
	A int    `json:"a"`
	B string `json:"b,omitempty"`
}

type Embedded struct {
	E1 int
	E2 string `json:"e2"`
}

type Golden struct {
	Embedded
	Name     string            `json:"name"`
	Renamed  int64             `json:"renamed_key"`
	Skipped  int               `json:"-"`
	Dash     int               `json:"-,"`
	OmitI    int               `json:",omitempty"`
	OmitS    string            `json:",omitempty"`
	OmitB    bool              `json:",omitempty"`
	OmitL    []int             `json:",omitempty"`
	OmitM    map[string]int    `json:",omitempty"`
	OmitP    *Inner            `json:",omitempty"`
	NilList  []string          `json:"nil_list"`
	Empty    []string          `json:"empty_list"`
	NilMap   map[string]int    `json:"nil_map"`
	Bytes    []byte            `json:"bytes"`
	NilBytes []byte            `json:"nil_bytes"`
	IntMap   map[int]string    `json:"int_map"`
	StrNum   int64             `json:"str_num,string"`
	StrBool  bool              `json:"str_bool,string"`
	StrF     float64           `json:"str_f,string"`
	F32      float32           `json:"f32"`
	F64      float64           `json:"f64"`
	Ptr      *Inner            `json:"ptr"`
	NilPtr   *Inner            `json:"nil_ptr"`
	Nested   Inner             `json:"nested"`
	List     []Inner           `json:"list"`
	Raw      json.RawMessage   `json:"raw"`
	NilRaw   json.RawMessage   `json:"nil_raw"`
	U8       uint8             `json:"u8"`
	I8       int8              `json:"i8"`
	U64      uint64            `json:"u64"`
	I64      int64             `json:"i64"`
	Text     string            `json:"text"`
	Dur      time.Duration     `json:"dur"`
	Tags     map[string]string `json:"tags"`
}

func jsonCases(out *bytes.Buffer) {
	strs := []string{"", "plain", "quote\" backslash\\ slash/", "<script>&amp;</script>",
		"ctl\x00\x01\x1f\x7f", "nl\n cr\r tab\t bs\b ff\f", "\u2028\u2029", "é ü 中文 🎉",
		"bad\xffutf8\xc3", "\xed\xa0\x80 surrogate", "trunc\xe2\x82", "ok\xe2\x82\xac"}
	for _, s := range strs {
		b, err := json.Marshal(s)
		must(err)
		emit(out, "string", hex.EncodeToString([]byte(s)), string(b))
		var buf bytes.Buffer
		enc := json.NewEncoder(&buf)
		enc.SetEscapeHTML(false)
		must(enc.Encode(s))
		emit(out, "string-noescape", hex.EncodeToString([]byte(s)), strings.TrimSuffix(buf.String(), "\n"))
	}
	floats := []float64{0, math.Copysign(0, -1), 1, -1, 0.1, 0.5, 1.5, 100, 1e6, 1e20, 1e21, 1.5e21,
		123456789, 1234567890123456789, 1e-6, 9.99e-7, 1e-7, 1.2345e-10, math.MaxFloat64,
		math.SmallestNonzeroFloat64, 3.141592653589793, 2.5e-5, 1e100, -1e-100, 0.000001234,
		float64(1 << 53), 12345.678}
	for _, f := range floats {
		b, err := json.Marshal(f)
		must(err)
		emit(out, "float64", fmt.Sprintf("%d", math.Float64bits(f)), string(b))
		f32 := float32(f)
		if !math.IsInf(float64(f32), 0) {
			b, err = json.Marshal(f32)
			must(err)
			emit(out, "float32", fmt.Sprintf("%d", math.Float32bits(f32)), string(b))
		}
	}
	g := Golden{
		Embedded: Embedded{E1: 7, E2: "emb"},
		Name:     "node <1> & co",
		Renamed:  -42,
		Skipped:  5,
		Dash:     6,
		Empty:    []string{},
		Bytes:    []byte("\x00\x01binary\xff"),
		IntMap:   map[int]string{10: "ten", 9: "nine", -1: "minus", 100: "hundred"},
		StrNum:   1234567890123,
		StrBool:  true,
		StrF:     2.5,
		F32:      3.14,
		F64:      1e-7,
		Ptr:      &Inner{A: 1, B: "x"},
		Nested:   Inner{A: 2},
		List:     []Inner{{A: 3}, {A: 4, B: "y"}},
		Raw:      json.RawMessage(`{"k":[1,2,{"z":null}]}`),
		U8:       255,
		I8:       -128,
		U64:      math.MaxUint64,
		I64:      math.MinInt64,
		Text:     "line\nbreak\u2028",
		Dur:      90 * time.Second,
		Tags:     map[string]string{"b": "2", "a": "1", "É": "3", "Z": "0"},
	}
	b, err := json.Marshal(g)
	must(err)
	emit(out, "record", "", string(b))
	b, err = json.MarshalIndent(g, ">", "  ")
	must(err)
	emit(out, "record-indent", "", string(b))
	b, err = json.MarshalIndent([]any{map[string]any{}, []any{}, 1, map[string]any{"a": []any{}}}, "", "\t")
	must(err)
	emit(out, "indent-empties", "", string(b))
}

func main() {
	var enc bytes.Buffer
	encodingCases(&enc)
	must(os.WriteFile("../encoding.tsv", enc.Bytes(), 0o644))
	var js bytes.Buffer
	jsonCases(&js)
	must(os.WriteFile("../golden.jsonl", js.Bytes(), 0o644))
}
