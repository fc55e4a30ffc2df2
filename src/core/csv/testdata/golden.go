//go:build ignore

// Writes golden.txt, the records of Go's encoding/csv Writer (default settings) that csv_test
// compares the C++ writer with. Standard library only, no network.
// Run from this folder: go run golden.go (csv_test runs it with -out pointing at a scratch file
// when go is installed, and compares the result with the committed file).
//
// One record per line: "x"-prefixed hex of each field, separated by tabs, then a tab, "=", a tab
// and the "x"-prefixed hex of the bytes Go wrote. The first records are chosen cases; the rest
// are random records from a splitmix64 sequence, their bytes biased towards the special ones.
package main

import (
	"bytes"
	"encoding/csv"
	"encoding/hex"
	"flag"
	"os"
	"strings"
)

type rng struct{ s uint64 }

func (r *rng) next() uint64 {
	r.s += 0x9e3779b97f4a7c15
	z := r.s
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9
	z = (z ^ (z >> 27)) * 0x94d049bb133111eb
	return z ^ (z >> 31)
}

// Pieces that meet the quoting rules: separators, quotes, line ends, the `\.` marker, Go's
// white space (ASCII and beyond), a look-alike that is not space, invalid and multi-byte UTF-8.
var specials = []string{
	",", "\"", "\r", "\n", " ", "\t", "\v", "\f", "\\", ".", "\\.",
	"\u0085", "\u00a0", "\u1680", "\u2000", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
	"\u3000", "\u200b", "\u180e", "\ufeff", "\xff", "\xc2", "\xe3\x80", "é", "\x00", "a", "b",
}

var chosen = [][]string{
	{""},
	{"plain"},
	{"a,b"},
	{"say \"hi\""},
	{"cr\rx"},
	{"lf\nx"},
	{"crlf\r\nx"},
	{"\\."},
	{"\\.x"},
	{"x\\."},
	{" lead"},
	{"\tlead"},
	{"\u00a0nbsp"},
	{"\u0085nel"},
	{"\u3000ideo"},
	{"\u2028ls"},
	{"\u200bzw"},
	{"\xff bad"},
	{"\xc2\xa0split"},
	{"\xc2 half"},
	{"trail "},
	{"é"},
	{"\""},
	{"\"\""},
	{","},
	{"", ""},
	{"", "", ""},
	{"a", "", "b"},
	{"2021-03-04 05:06:07.89 +0000 UTC", "10389351385245495218", "get k", "GET k"},
	{"0001-01-01 00:00:00 +0000 UTC", "0", "", ""},
	{"2020-09-13 14:26:40 +0200 CEST", "1", "set ? ?", "SET k \"v,1\"\n"},
}

func field(r *rng) string {
	var b strings.Builder
	n := int(r.next() % 7)
	for i := 0; i < n; i++ {
		v := r.next()
		if v%2 == 0 {
			b.WriteString(specials[(v>>8)%uint64(len(specials))])
		} else {
			b.WriteByte(byte(v >> 8))
		}
	}
	return b.String()
}

func hx(s string) string { return "x" + hex.EncodeToString([]byte(s)) }

func main() {
	out := flag.String("out", "golden.txt", "where to write the table")
	flag.Parse()
	recs := append([][]string{}, chosen...)
	r := &rng{s: 20201010}
	for i := 0; i < 1000; i++ {
		n := 1 + int(r.next()%3)
		rec := make([]string, n)
		for j := range rec {
			rec[j] = field(r)
		}
		recs = append(recs, rec)
	}
	var table bytes.Buffer
	for _, rec := range recs {
		var got bytes.Buffer
		w := csv.NewWriter(&got)
		if err := w.Write(rec); err != nil {
			panic(err)
		}
		w.Flush()
		if err := w.Error(); err != nil {
			panic(err)
		}
		for _, f := range rec {
			table.WriteString(hx(f))
			table.WriteByte('\t')
		}
		table.WriteString("=\t")
		table.WriteString(hx(got.String()))
		table.WriteByte('\n')
	}
	if err := os.WriteFile(*out, table.Bytes(), 0o644); err != nil {
		panic(err)
	}
}
