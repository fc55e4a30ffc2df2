//go:build ignore

// Writes golden.txt, the reference texts of Go 1.19 that text_test compares the C++ kit with,
// and ../errno_table.inc, Go's errno texts for Linux. Standard library only, no network.
// Run from this folder: go run golden.go (text_test runs it with -out and -errno pointing at a
// scratch folder when go is installed, and compares the results with the committed files).
//
// golden.txt has one record per line, fields separated by tabs; inputs are hex so that any byte
// survives. Explicit records list a case and its expected text. Bulk sets are produced on both
// sides from the same splitmix64 sequence; for them the file holds an FNV-1a 64 digest of the
// expected records (one record per line) for every block of kBlock inputs.
package main

import (
	"bufio"
	"encoding/hex"
	"flag"
	"fmt"
	"math"
	"os"
	"path/filepath"
	"runtime"
	"strconv"
	"strings"
	"syscall"
	"time"
	"unicode/utf8"
)

const kBlock = 4096

type rng struct{ s uint64 }

func (r *rng) next() uint64 {
	r.s += 0x9e3779b97f4a7c15
	z := r.s
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9
	z = (z ^ (z >> 27)) * 0x94d049bb133111eb
	return z ^ (z >> 31)
}

var out *bufio.Writer

func rec(fields ...string) { fmt.Fprintln(out, strings.Join(fields, "\t")) }
func hx(s string) string    { return "x" + hex.EncodeToString([]byte(s)) }

type digester struct {
	name  string
	h     uint64
	n     int
	block int
}

func newDigester(name string) *digester { return &digester{name: name, h: 14695981039346656037} }
func (d *digester) add(line string) {
	for i := 0; i < len(line); i++ {
		d.h ^= uint64(line[i])
		d.h *= 1099511628211
	}
	d.h ^= '\n'
	d.h *= 1099511628211
	d.n++
	if d.n == kBlock {
		d.flush()
	}
}
func (d *digester) flush() {
	if d.n == 0 {
		return
	}
	rec("digest", d.name, strconv.Itoa(d.block), strconv.Itoa(d.n), fmt.Sprintf("%016x", d.h))
	d.block++
	d.n = 0
	d.h = 14695981039346656037
}

func res(v string, err error) string {
	if err != nil {
		return "err:" + err.Error()
	}
	return "ok:" + v
}

// ---- the record forms, mirrored in golden_test.cc ----

func quoteRec(s string) string { return strconv.Quote(s) }

func strconvRec(s string) string {
	var f []string
	b, err := strconv.ParseBool(s)
	f = append(f, res(strconv.FormatBool(b), err))
	for _, a := range [][2]int{{0, 64}, {10, 32}, {16, 8}, {0, 0}, {8, 16}} {
		v, err := strconv.ParseInt(s, a[0], a[1])
		f = append(f, res(strconv.FormatInt(v, 10), err))
	}
	for _, a := range [][2]int{{0, 64}, {2, 16}, {36, 64}} {
		v, err := strconv.ParseUint(s, a[0], a[1])
		f = append(f, res(strconv.FormatUint(v, 10), err))
	}
	for _, bits := range []int{64, 32} {
		v, err := strconv.ParseFloat(s, bits)
		f = append(f, res(fmt.Sprintf("%016x", math.Float64bits(v)), err))
	}
	return strings.Join(f, "\t")
}

func parseDurRec(s string) string {
	d, err := time.ParseDuration(s)
	return res(strconv.FormatInt(int64(d), 10), err)
}

func floatRec(x float64) string {
	return strings.Join([]string{
		strconv.FormatFloat(x, 'g', -1, 64),
		strconv.FormatFloat(x, 'e', -1, 64),
		strconv.FormatFloat(x, 'f', -1, 64),
		strconv.FormatFloat(x, 'G', -1, 64),
		fmt.Sprintf("%v", x),
		fmt.Sprintf("%.1f", x),
		fmt.Sprintf("%.2f", x),
		strconv.FormatFloat(x, 'e', 3, 64),
		strconv.FormatFloat(x, 'E', 16, 64),
		strconv.FormatFloat(x, 'g', 5, 64),
		strconv.FormatFloat(x, 'g', 17, 64),
		strconv.FormatFloat(x, 'f', 0, 64),
		jsonFloat(x),
	}, "\t")
}

func jsonFloat(x float64) string {
	if math.IsNaN(x) || math.IsInf(x, 0) {
		return "null"
	}
	abs := math.Abs(x)
	f := byte('f')
	if abs != 0 && (abs < 1e-6 || abs >= 1e21) {
		f = 'e'
	}
	b := strconv.AppendFloat(nil, x, f, -1, 64)
	if f == 'e' {
		n := len(b)
		if n >= 4 && b[n-4] == 'e' && b[n-3] == '-' && b[n-2] == '0' {
			b[n-2] = b[n-1]
			b = b[:n-1]
		}
	}
	return string(b)
}

func pathRec(elems []string) string {
	return hx(filepath.Clean(strings.Join(elems, ""))) + "\t" + hx(filepath.Join(elems...))
}

// ---- bulk generators, mirrored in golden_test.cc ----

func mustFloat(s string) float64 {
	v, err := strconv.ParseFloat(s, 64)
	if err != nil {
		panic(err)
	}
	return v
}

func genFloat(r *rng) float64 {
	kind := r.next() % 6
	var x float64
	switch kind {
	case 0:
		return math.Float64frombits(r.next())
	case 1:
		digits := 1 + r.next()%17
		m := r.next() % pow10u(digits)
		e := int64(r.next()%61) - 30
		x = mustFloat(fmt.Sprintf("%de%d", m, e))
	case 2:
		return math.Float64frombits(r.next() & (1<<52 - 1))
	case 3:
		p := int64(r.next()%632) - 323
		x = mustFloat(fmt.Sprintf("1e%d", p))
		k := int64(r.next()%5) - 2
		for ; k > 0; k-- {
			x = math.Nextafter(x, math.Inf(1))
		}
		for ; k < 0; k++ {
			x = math.Nextafter(x, 0)
		}
	case 4:
		v := r.next()
		sh := r.next() % 64
		x = float64(v >> sh)
	default:
		a := r.next() % 100000
		b := r.next() % 1000
		x = mustFloat(fmt.Sprintf("%d.%03d", a, b))
	}
	if r.next()&1 == 1 {
		x = -x
	}
	return x
}

func pow10u(n uint64) uint64 {
	p := uint64(1)
	for ; n > 0; n-- {
		p *= 10
	}
	return p
}

var quoteBytes = []byte{0x00, 0x07, 0x1f, 0x20, '"', '\\', 'a', 0x7f, 0x80, 0xbf, 0xc0, 0xc2, 0xdf,
	0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 0xa0, 0x9f, 0x8f, 0x90, 0x9a, 0x80, 0x85, 0x27}

func genQuote(r *rng) string {
	n := r.next() % 8
	b := make([]byte, 0, n)
	for i := uint64(0); i < n; i++ {
		if r.next()%4 == 0 {
			b = append(b, byte(r.next()))
		} else {
			b = append(b, quoteBytes[r.next()%uint64(len(quoteBytes))])
		}
	}
	return string(b)
}

const numAlphabet = "0123456789_+-.xXoObBeEpPaAfFiInNtTyYzZ _9"

func genNum(r *rng) string {
	n := r.next() % 10
	b := make([]byte, 0, n)
	for i := uint64(0); i < n; i++ {
		b = append(b, numAlphabet[r.next()%uint64(len(numAlphabet))])
	}
	return string(b)
}

var durTokens = []string{"0", "1", "9", "12", ".", "5", "ns", "us", "\u00b5s", "\u03bcs", "ms", "s",
	"m", "h", "-", "+", "x", "e", "9223372036854775807", "00", " ", "\xff", "\"", "\u00b5", "3.000000000000000000001"}

func genDur(r *rng) string {
	n := r.next() % 5
	var sb strings.Builder
	for i := uint64(0); i < n; i++ {
		sb.WriteString(durTokens[r.next()%uint64(len(durTokens))])
	}
	return sb.String()
}

func genDurNanos(r *rng) int64 {
	v := r.next()
	sh := r.next() % 64
	return int64(v) >> sh
}

var pathTokens = []string{"", "/", "a", "..", ".", "b/", "//", "/..", "x.y", "/./", "../", "c"}

func genPath(r *rng) []string {
	n := 1 + r.next()%4
	e := make([]string, 0, n)
	for i := uint64(0); i < n; i++ {
		e = append(e, pathTokens[r.next()%uint64(len(pathTokens))])
	}
	return e
}

var (
	outDir    = flag.String("out", ".", "folder for golden.txt")
	errnoPath = flag.String("errno", "../errno_table.inc", "path of the errno table")
)

func main() {
	flag.Parse()
	f, err := os.Create(filepath.Join(*outDir, "golden.txt"))
	if err != nil {
		panic(err)
	}
	out = bufio.NewWriter(f)
	defer func() { out.Flush(); f.Close() }()
	rec("#", "made by testdata/golden.go with "+strings.ReplaceAll(fmt.Sprint(runtimeVersion()), "\t", " "))

	// Quoting: every byte, chosen strings.
	for b := 0; b < 256; b++ {
		s := string([]byte{byte(b)})
		rec("quote", hx(s), quoteRec(s))
	}
	for _, s := range []string{"", "hello", "é", "\u2028", "\u00a0", "\U000e0001", "\U0001F600", "\ufffd",
		"\xed\xa0\x80", "\xc0\xaf", "\xe2\x82", "\xf4\x90\x80\x80", "a\tb\nc\"d\\", "\u200b", "\u0378",
		"日本語", "\xf0\x9f\x98", "\u00ad", "\ufeff", "\U0010ffff", "\u061c", "\u3000"} {
		rec("quote", hx(s), quoteRec(s))
	}
	// Numbers: chosen inputs.
	for _, s := range []string{"", "0", "1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false",
		"False", "yes", "010", "0_10", "0x_1f", "_1", "+5", "-5", "0x", "0b", "0o", "08", "0b102", "1_000",
		"1__000", "1_", "0x1p-2", "1_000.5", "inf", "+Inf", "-infinity", "nan", "NaN", "+nan", "infin",
		"infinityx", "0x1", "0x1.8", "0x1.8p1", "0X.8P-1", "1e", "1e+", "1e-400", "1e400", "-1e400", " 1",
		"1 ", "1.5f", ".", ".5", "5.", "-0", "9223372036854775807", "9223372036854775808",
		"-9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616",
		"zzzzzzzzzzzzzzzz", "0x8000000000000000", "3.4028235e38", "3.4028236e38", "1e39", "0.1",
		"2.2250738585072011e-308", "4.9e-324", "2e-324", "1.7976931348623157e308", "1.7976931348623159e308",
		"0x1.fffffffffffff8p1023", "0x1p-1075", "1_0e1_0", "1e1_0", "0x_1p0", "0x1_p0", "0_x1",
		"１", "1\x00", "\xff"} {
		rec("strconv", hx(s), strconvRec(s))
	}
	for _, c := range []struct {
		s          string
		base, bits int
	}{{"1", 1, 64}, {"1", 37, 64}, {"1", -1, 64}, {"1", 10, 65}, {"1", 10, -1}, {"z", 36, 64}, {"Z", 36, 6}} {
		v, err := strconv.ParseInt(c.s, c.base, c.bits)
		u, uerr := strconv.ParseUint(c.s, c.base, c.bits)
		rec("intbase", hx(c.s), strconv.Itoa(c.base), strconv.Itoa(c.bits), res(strconv.FormatInt(v, 10), err),
			res(strconv.FormatUint(u, 10), uerr))
	}
	// Durations.
	for _, s := range []string{"", "0", "-0", "+0", "00", ".5s", "1.5h", "+5s", "-1s", "3µs", "3μs", "3us",
		"30", "x", "-", ".s", "1x", "1e3s", "1h2m3.5s", "9223372036854775807ns", "9223372036854775808ns",
		"-9223372036854775808ns", "-9223372036854775809ns", "2562047h47m16.854775807s",
		"2562047h47m16.854775808s", "1.0000000000000000000000001s", "1µx", "1s\n", "0.1ns", "1.9ns",
		".000000001s", "5m0.5s", "1h1h", "1ms1", "\"1s", "1\xffs"} {
		rec("parsedur", hx(s), parseDurRec(s))
	}
	for _, d := range []time.Duration{0, 1, 999, 1000, 1001, 1500, 999999, 1000000, 1500000, 500 * time.Millisecond,
		time.Second, 5 * time.Second, time.Hour, time.Hour + 2*time.Minute + 3500*time.Millisecond,
		-90 * time.Second, math.MinInt64, math.MaxInt64, 59 * time.Minute, 100 * time.Hour} {
		rec("fmtdur", strconv.FormatInt(int64(d), 10), d.String())
	}
	// Floats: chosen values.
	var fs []float64
	for p := -324; p <= 308; p++ {
		x := mustFloat(fmt.Sprintf("1e%d", p))
		fs = append(fs, x, math.Nextafter(x, 0), math.Nextafter(x, math.Inf(1)))
	}
	for _, s := range []string{"0", "-0", "1", "100000", "1e6", "123456789", "1e-5", "0.0001", "0.00001", "1e21",
		"999999999999999999999", "1e20", "0.1", "0.2", "0.3", "0.25", "0.35", "0.125", "2.5", "0.05", "0.15",
		"1.005", "5e-324", "2.2250738585072014e-308", "2.225073858507201e-308", "1.7976931348623157e308",
		"9007199254740993", "123.456", "-123.456", "1e-7", "1e-6", "inf", "-inf", "nan", "3.14159", "2.675"} {
		fs = append(fs, mustFloat(s))
	}
	for i := 0; i < 64; i++ {
		fs = append(fs, math.Ldexp(1, i*16-1074), float64(uint64(1)<<i))
	}
	for _, x := range fs {
		rec("float", fmt.Sprintf("%016x", math.Float64bits(x)), floatRec(x))
	}
	for _, e := range [][]string{{"", "", "/x"}, {"/run/", "/x"}, {"", "", ""}, {"a", ".."}, {}, {"a/b", "../c"},
		{"/", ".."}, {"//a//", "b//"}, {"", "a"}, {"a", ""}} {
		rec("path", strconv.Itoa(len(e)), hx(strings.Join(e, "\x00")), pathRec(e))
	}

	// Time texts in a few zones (with half-hour offsets and moving summer time).
	tr := &rng{s: 0x5eed0006}
	secs := []int64{0, 1671193138, -62135596800, 253402300799, 1710054000, 1710053999, 1699164000, 1699163999, 1712415600}
	for i := 0; i < 200; i++ {
		secs = append(secs, 946684800+int64(tr.next()%1200000000))
	}
	for _, zone := range []string{"UTC", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe", "Europe/Istanbul"} {
		loc, err := time.LoadLocation(zone)
		if err != nil {
			panic(err)
		}
		for i, s := range secs {
			ns := int64(0)
			if i%3 != 0 {
				ns = int64(tr.next() % 1000000000)
			}
			if i%7 == 1 {
				ns = ns / 1000000 * 1000000
			}
			t := time.Unix(s, ns).In(loc)
			rec("time", zone, strconv.FormatInt(s, 10), strconv.FormatInt(ns, 10), t.String(),
				t.Format(time.RFC1123Z), t.Format("2006/01/02 15:04:05 "), t.UTC().Format("20060102.1504"),
				t.UTC().String(), t.UTC().Format(time.RFC1123Z))
		}
	}

	// Bulk sets.
	r := &rng{s: 0x5eed0001}
	d := newDigester("float")
	for i := 0; i < 300000; i++ {
		d.add(floatRec(genFloat(r)))
	}
	d.flush()
	r = &rng{s: 0x5eed0002}
	d = newDigester("quote")
	for c := rune(0); c <= utf8.MaxRune; c++ {
		d.add(quoteRec(string(c)))
	}
	for i := 0; i < 200000; i++ {
		d.add(quoteRec(genQuote(r)))
	}
	d.flush()
	r = &rng{s: 0x5eed0003}
	d = newDigester("strconv")
	for i := 0; i < 200000; i++ {
		d.add(strconvRec(genNum(r)))
	}
	d.flush()
	r = &rng{s: 0x5eed0004}
	d = newDigester("duration")
	for i := 0; i < 100000; i++ {
		d.add(parseDurRec(genDur(r)))
		n := genDurNanos(r)
		if r.next()&1 == 1 {
			n = -n
		}
		d.add(time.Duration(n).String())
	}
	d.flush()
	r = &rng{s: 0x5eed0005}
	d = newDigester("path")
	for i := 0; i < 100000; i++ {
		d.add(pathRec(genPath(r)))
	}
	d.flush()

	writeErrnoTable()
}

func runtimeVersion() string {
	return strings.TrimSpace(strings.Split(runtime.Version(), " ")[0])
}

func writeErrnoTable() {
	f, err := os.Create(*errnoPath)
	if err != nil {
		panic(err)
	}
	defer f.Close()
	fmt.Fprintf(f, "// Generated by testdata/golden.go from Go's syscall.Errno texts (linux). Do not edit.\n")
	for e := 1; e < 134; e++ {
		t := syscall.Errno(e).Error()
		if strings.HasPrefix(t, "errno ") {
			continue
		}
		fmt.Fprintf(f, "{%d, %s},\n", e, strconv.Quote(t))
	}
}
