// Command golden_gen writes the golden files of the option-set tests from Go's own flag,
// strconv, time, fmt, net/url and encoding/json packages:
//
//	cd src/config/testdata && GOFLAGS=-mod=mod GOPATH=/tmp/gopath GOCACHE=/tmp/gocache go run golden_gen.go
//
// flag_cases.golden: for each argument list of flag_cases.json, the parse error, the options
// set and every option's text. usage*.golden: the usage layout of the option set for a fixed
// command line. json_cases.golden: the %v text of every member of each document of
// json_cases.json, or "error".
package main

import (
	"bytes"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net/url"
	"os"
	"sort"
	"strings"
	"time"
)

type stringSlice []string

func (s *stringSlice) String() string { return strings.Join(*s, ",") }
func (s *stringSlice) Set(v string) error {
	var items []string
	for _, p := range strings.Split(v, ",") {
		if p != "" {
			items = append(items, p)
		}
	}
	if len(items) == 0 {
		return errors.New("empty list")
	}
	*s = items
	return nil
}

type stringChoose struct {
	options map[string]int
	choice  string
}

func (c *stringChoose) String() string { return c.choice }
func (c *stringChoose) Set(v string) error {
	if _, ok := c.options[v]; !ok {
		return errors.New("value not allowed")
	}
	c.choice = v
	return nil
}

var hidden = map[string]bool{"h": true, "build-version": true, "dry-run": true}
var sensitive = map[string]bool{"api-token": true}

func newSet() *flag.FlagSet {
	fs := flag.NewFlagSet("du-derur-uvadu", flag.ContinueOnError)
	fs.SetOutput(io.Discard)
	fs.String("config-file", "/etc/brindlemoor/du-derur-uvadu.conf,/etc/brindlemoor/global.conf", "Read configuration from this array of files")
	fs.String("parameter-store-prefix", "", "Parameter store prefixes comma separated")
	fs.Bool("version", false, "Show version and exit")
	fs.Bool("build-version", false, "Show build version and exit")
	help := fs.Bool("help", false, "Show this usage message")
	fs.BoolVar(help, "h", false, "Show this usage message")
	fs.Bool("help-json", false, "Show this usage message as JSON")
	fs.Bool("dry-run", false, "Do not send anything to the API")
	fs.Uint64("host-id", 0, "The host id")
	fs.Int("max-conn", 8000, "Maximum number of tracked connections")
	fs.Int("log-level", 4, "Logging level (DISABLED, FATAL, ... DEBUG)")
	fs.Duration("robust-timeout", 5*time.Second, "Time-out of the robust runner")
	fs.Float64("robust-rate", 1.0, "Error rate of the robust runner")
	fs.Float64("max-avg-digest-rate", 10.0, "Average digest rate")
	fs.String("query-log", "", "Write first-seen queries to this CSV file")
	fs.String("api-token", "", "The token to use for API communications")
	fs.String("proxy-uri", "", "The URI for a http, https or socks5 proxy")
	aggr := stringSlice{"{RUNDIR}/brindlemoor/bm-aggregator/ipc.frame", "127.0.0.1:8034"}
	fs.Var(&aggr, "aggr-uri", "Aggregator URIs, comma separated, first usable wins")
	fs.Var(&stringChoose{map[string]int{"default": 0, "lossless": 1, "none": 2}, "default"}, "digest-mode", "Digest mode")
	return fs
}

func shown(name, text string) string {
	if !strings.HasSuffix(name, "-uri") {
		return text
	}
	var out []string
	for _, p := range strings.Split(text, ",") {
		if u, err := url.Parse(p); err == nil && u.User != nil {
			if _, has := u.User.Password(); has {
				p = u.Redacted()
			}
		}
		out = append(out, p)
	}
	return strings.Join(out, ",")
}

func flagCases() string {
	var cases [][]string
	data, err := os.ReadFile("flag_cases.json")
	if err != nil {
		panic(err)
	}
	if err := json.Unmarshal(data, &cases); err != nil {
		panic(err)
	}
	var b strings.Builder
	for _, args := range cases {
		fs := newSet()
		q := make([]string, len(args))
		for i, a := range args {
			q[i] = fmt.Sprintf("%q", a)
		}
		fmt.Fprintf(&b, "case [%s]\n", strings.Join(q, " "))
		if err := fs.Parse(args); err != nil {
			fmt.Fprintf(&b, "error: %s\n", err)
		} else {
			fmt.Fprintf(&b, "error: none\n")
		}
		var set []string
		fs.Visit(func(f *flag.Flag) { set = append(set, f.Name) })
		fmt.Fprintf(&b, "set: %s\n", strings.Join(set, ","))
		fs.VisitAll(func(f *flag.Flag) { fmt.Fprintf(&b, "  %s=%q\n", f.Name, f.Value.String()) })
		b.WriteString("\n")
	}
	return b.String()
}

func usage(fs *flag.FlagSet, showHidden bool) string {
	var b strings.Builder
	fmt.Fprintf(&b, "%s is %s\n\n", "du-derur-uvadu", "a monitoring agent for \"Redis\" servers")
	fs.VisitAll(func(f *flag.Flag) {
		if hidden[f.Name] && !showHidden {
			return
		}
		head := fmt.Sprintf("  -%s=%q", f.Name, shown(f.Name, f.DefValue))
		if len(head) <= 30 {
			head = fmt.Sprintf("%-30s", head)
		} else {
			head += "\n" + strings.Repeat(" ", 30)
		}
		fmt.Fprintf(&b, "%s %s\n", head, f.Usage)
	})
	b.WriteString("\n  Flag                         Current value\n--------------------------------------------\n")
	fs.VisitAll(func(f *flag.Flag) {
		if hidden[f.Name] && !showHidden {
			return
		}
		v := shown(f.Name, f.Value.String())
		if sensitive[f.Name] {
			v = "<sensitive>"
		}
		fmt.Fprintf(&b, "  -%-27s %q\n", f.Name, v)
	})
	return b.String()
}

type jsonOption struct {
	Name        string `json:"name"`
	Description string `json:"description"`
	Default     string `json:"default"`
	Scope       string `json:"scope,omitempty"`
}

type jsonUsage struct {
	Name         string       `json:"name"`
	Version      string       `json:"version"`
	Synopsis     string       `json:"synopsis,omitempty"`
	BuildVersion string       `json:"buildVersion"`
	Options      []jsonOption `json:"options"`
}

func usageJSON(fs *flag.FlagSet, showHidden, indent bool) string {
	u := jsonUsage{Name: "du-derur-uvadu", Version: "1.8.429",
		Synopsis: "a monitoring agent for \"Redis\" servers", BuildVersion: "build <x> & rev 0123abc",
		Options: []jsonOption{}}
	fs.VisitAll(func(f *flag.Flag) {
		if hidden[f.Name] && !showHidden {
			return
		}
		o := jsonOption{Name: f.Name, Description: f.Usage, Default: shown(f.Name, f.DefValue)}
		if showHidden {
			o.Scope = "public"
			if hidden[f.Name] {
				o.Scope = "hidden"
			}
		}
		u.Options = append(u.Options, o)
	})
	var b bytes.Buffer
	enc := json.NewEncoder(&b)
	enc.SetEscapeHTML(false)
	if indent {
		enc.SetIndent("", "  ")
	}
	if err := enc.Encode(u); err != nil {
		panic(err)
	}
	return b.String()
}

// The command line the usage goldens are taken after.
var usageArgs = []string{"-max-conn=0x10", "-api-token=tok", "-proxy-uri=http://u:pw@proxy:3128",
	"-query-log=/tmp/q \"x\"\t.csv", "-robust-rate=2.5e-7", "-robust-timeout=90m", "-aggr-uri=ftp://a:b@h/x,/run/y"}

func goValue(v interface{}) string { return fmt.Sprintf("%v", v) }

func jsonCases() string {
	var docs []string
	data, err := os.ReadFile("json_cases.json")
	if err != nil {
		panic(err)
	}
	if err := json.Unmarshal(data, &docs); err != nil {
		panic(err)
	}
	var b strings.Builder
	for _, d := range docs {
		fmt.Fprintf(&b, "doc %q\n", d)
		var m map[string]interface{}
		if err := json.Unmarshal([]byte(d), &m); err != nil {
			b.WriteString("error\n\n")
			continue
		}
		keys := make([]string, 0, len(m))
		for k := range m {
			keys = append(keys, k)
		}
		sort.Strings(keys)
		for _, k := range keys {
			fmt.Fprintf(&b, "  %s=%q\n", k, goValue(m[k]))
		}
		b.WriteString("\n")
	}
	return b.String()
}

func write(name, text string) {
	if err := os.WriteFile(name, []byte(text), 0o644); err != nil {
		panic(err)
	}
}

func main() {
	write("flag_cases.golden", flagCases())
	fs := newSet()
	if err := fs.Parse(usageArgs); err != nil {
		panic(err)
	}
	write("usage.golden", usage(fs, false))
	write("usage_hidden.golden", usage(fs, true))
	write("usage_json.golden", usageJSON(fs, false, false))
	write("usage_json_indent_hidden.golden", usageJSON(fs, true, true))
	write("json_cases.golden", jsonCases())
}
