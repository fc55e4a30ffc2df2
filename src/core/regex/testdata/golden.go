// Writes golden.txt: for each pattern, Go's compile error or, for each text, whether Go's regexp
// matches anywhere in it. Standard library only. Lines are tab-separated hex fields:
//
//	pattern <hex pattern> err <message>
//	pattern <hex pattern> ok
//	text <hex text> <1|0>
//
// Run: go run golden.go -out <dir>
package main

import (
	"bufio"
	"encoding/hex"
	"flag"
	"fmt"
	"os"
	"path/filepath"
	"regexp"
	"strings"
)

type tcase struct {
	pattern string
	texts   []string
}

var common = []string{"", "a", "abc", "\xff", "\xef\xbf\xbd", "a\xffb", "\xc3\xa9", "\xc3", "\xe2\x82\xac",
	"\xed\xa0\x80", "\xc0\xaf", "\xf0\x9f\x98\x80", "\xf4\x90\x80\x80", "x\n", "\n", "SELECT * FROM t",
	"get user:1", "GET key", "hello world", "caf\xc3\xa9", "caf\xe9"}

var cases = []tcase{
	{`^.$`, nil},
	{`^..$`, nil},
	{`^...$`, nil},
	{`^\x{FFFD}$`, nil},
	{`\x{FFFD}`, nil},
	{`^[^a]$`, nil},
	{`a`, nil},
	{`^a`, nil},
	{`c$`, nil},
	{`x$`, nil},
	{`(?m)x$`, nil},
	{`^$`, nil},
	{`(?i)get`, nil},
	{`(?i)ABC`, nil},
	{`GET`, nil},
	{`(?s).`, nil},
	{`^(?s).$`, nil},
	{`.`, nil},
	{`\bworld\b`, nil},
	{`\bor`, nil},
	{`\Bor`, nil},
	{`[é]`, nil},
	{`[à-ÿ]`, nil},
	{`^[€-€]$`, nil},
	{`[^\x00-\x7f]`, nil},
	{`\p{Greek}`, []string{"\xce\xb1", "a", "\xff"}},
	{`\pL`, nil},
	{`[[:alpha:]]+`, nil},
	{`\d+`, []string{"abc", "a1", "\xd9\xa3"}},
	{`(?P<n>a)`, nil},
	{`(?<n>a)`, nil},
	{`a{1000}`, []string{"a", strings.Repeat("a", 1000)}},
	{`a{1001}`, nil},
	{`a{2,1}`, nil},
	{`(a)\1`, nil},
	{`\C`, nil},
	{`a\C`, nil},
	{`\\C`, []string{"\\C", "C"}},
	{`\Q\C\E`, []string{"\\C", "C"}},
	{`[\C]`, nil},
	{`\z`, nil},
	{`\Z`, nil},
	{`(`, nil},
	{`)`, nil},
	{`[a`, nil},
	{`a**`, nil},
	{`a*?`, nil},
	{`*`, nil},
	{`\8`, nil},
	{`\0`, []string{"\x00", "0"}},
	{`(?i)k`, []string{"K", "k", "\xe2\x84\xaa"}},
	{`(?U)a+`, nil},
	{`x*`, nil},
	{`\x{110000}`, nil},
	{"\xff", nil},
	{"a\xffb", nil},
	{`(?x)a b`, nil},
	{`(?=a)`, nil},
	{`a++`, nil},
	{`[[:foo:]]`, nil},
	{`\pX`, nil},
	{`((a{100}){100}){100}`, nil},
	{`(a{30}){30}`, nil},
	{`\pL{1000}`, nil},
	{`^[\p{L}\p{N}]{3,1000}$`, nil},
	{`sampleexplain`, []string{"get sampleexplain", "SAMPLEEXPLAIN"}},
	{`^(get|set) user:\d+$`, []string{"get user:1", "set user:12", "del user:1", "get user:1\n"}},
	{`secret|password`, []string{"auth ?", "config set requirepass ?", "get password"}},
}

func main() {
	out := flag.String("out", ".", "directory to write golden.txt into")
	flag.Parse()
	f, err := os.Create(filepath.Join(*out, "golden.txt"))
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	w := bufio.NewWriter(f)
	for _, c := range cases {
		re, err := regexp.Compile(c.pattern)
		if err != nil {
			fmt.Fprintf(w, "pattern\t%s\terr\t%q\n", hex.EncodeToString([]byte(c.pattern)), err.Error())
			continue
		}
		fmt.Fprintf(w, "pattern\t%s\tok\n", hex.EncodeToString([]byte(c.pattern)))
		texts := c.texts
		if texts == nil {
			texts = common
		} else {
			texts = append(append([]string{}, texts...), common...)
		}
		for _, t := range texts {
			m := 0
			if re.MatchString(t) {
				m = 1
			}
			fmt.Fprintf(w, "text\t%s\t%d\n", hex.EncodeToString([]byte(t)), m)
		}
	}
	if err := w.Flush(); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if err := f.Close(); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
