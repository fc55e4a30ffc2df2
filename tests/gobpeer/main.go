// gobpeer stands in for the metrics agent in tests: it speaks Go's own encoding/gob over a Unix
// socket, or converts between gob streams and JSON lines on its standard streams.
//
//	gobpeer encode              JSON lines of QuerySample in, one encoder's gob stream out
//	gobpeer decode              a gob stream of QuerySample in, JSON lines out
//	gobpeer encode-data SHAPE   JSON lines of MetricAgentData in, a gob stream out; SHAPE is
//	                            plain, extra (unknown fields of several kinds), reordered or
//	                            nameonly; the types get ids after the samples' (70 on)
//	gobpeer decode-data         a gob stream of MetricAgentData in, JSON lines out
//	gobpeer listen PATH [flags] listen on PATH and talk to each connection
//	gobpeer dial PATH [flags]   dial PATH and talk over that one connection
//
// On a connection it decodes QuerySample records and prints each as a JSON line
// {"conn":N,"sample":{...}} (and {"conn":N,"accepted":true}, {"conn":N,"error":"..."}), while
// sending the script: JSON lines of MetricAgentData, or {"hex":"..."} for raw bytes.
// Flags: -script FILE, -close-after N (close after N samples), -no-read (never read).
// Byte fields travel as hex in JSON.
package main

import (
	"bufio"
	"encoding/gob"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"sync"
)

type Ts uint32

type RuleResult struct{ Id, Message string }

type ExplainError struct {
	Code    int64
	CodeStr string
	Message string
}

type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              Ts
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

type MetricAgentData struct {
	Type  uint8
	Name  string
	Value string
}

// The JSON form of a sample: byte fields in hex.
type jsonSample struct {
	Query           uint64            `json:"Query"`
	Database        string            `json:"Database"`
	User            string            `json:"User"`
	Origin          string            `json:"Origin"`
	ApplicationName string            `json:"ApplicationName"`
	Host            uint64            `json:"Host"`
	Ts              uint32            `json:"Ts"`
	Latency         float64           `json:"Latency"`
	Text            string            `json:"Text"`
	Truncated       bool              `json:"Truncated"`
	SampleError     string            `json:"SampleError"`
	SampleWarnings  uint32            `json:"SampleWarnings"`
	Plan            *string           `json:"Plan"`
	FailedRules     []RuleResult      `json:"FailedRules"`
	ExplainError    *ExplainError     `json:"ExplainError"`
	ConnectionId    string            `json:"ConnectionId"`
	Internal        map[string]string `json:"Internal"`
	TextEmptyReason string            `json:"TextEmptyReason"`
}

func toJSON(s *QuerySample) jsonSample {
	j := jsonSample{Query: s.Query, Database: s.Database, User: s.User, Origin: s.Origin,
		ApplicationName: s.ApplicationName, Host: s.Host, Ts: uint32(s.Ts), Latency: s.Latency,
		Text: hex.EncodeToString(s.Text), Truncated: s.Truncated, SampleError: s.SampleError,
		SampleWarnings: s.SampleWarnings, FailedRules: s.FailedRules, ExplainError: s.ExplainError,
		ConnectionId: s.ConnectionId, TextEmptyReason: s.TextEmptyReason}
	if p, ok := s.Plan.(string); ok {
		j.Plan = &p
	} else if s.Plan != nil {
		t := fmt.Sprintf("%T", s.Plan)
		j.Plan = &t
	}
	if s.Internal != nil {
		j.Internal = map[string]string{}
		for k, v := range s.Internal {
			j.Internal[k] = hex.EncodeToString(v)
		}
	}
	return j
}

func fromJSON(j *jsonSample) (*QuerySample, error) {
	s := &QuerySample{Query: j.Query, Database: j.Database, User: j.User, Origin: j.Origin,
		ApplicationName: j.ApplicationName, Host: j.Host, Ts: Ts(j.Ts), Latency: j.Latency,
		Truncated: j.Truncated, SampleError: j.SampleError, SampleWarnings: j.SampleWarnings,
		FailedRules: j.FailedRules, ExplainError: j.ExplainError, ConnectionId: j.ConnectionId,
		TextEmptyReason: j.TextEmptyReason}
	var err error
	if s.Text, err = hex.DecodeString(j.Text); err != nil {
		return nil, err
	}
	if j.Plan != nil {
		s.Plan = *j.Plan
	}
	if len(j.Internal) > 0 {
		s.Internal = map[string][]byte{}
		for k, v := range j.Internal {
			if s.Internal[k], err = hex.DecodeString(v); err != nil {
				return nil, err
			}
		}
	}
	return s, nil
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, "gobpeer:", err)
	os.Exit(1)
}

func lines(r io.Reader, each func([]byte) error) {
	sc := bufio.NewScanner(r)
	sc.Buffer(make([]byte, 1<<20), 16<<20)
	for sc.Scan() {
		if len(sc.Bytes()) == 0 {
			continue
		}
		if err := each(sc.Bytes()); err != nil {
			fail(err)
		}
	}
	if err := sc.Err(); err != nil {
		fail(err)
	}
}

func encode() {
	out := bufio.NewWriter(os.Stdout)
	enc := gob.NewEncoder(out)
	lines(os.Stdin, func(b []byte) error {
		var j jsonSample
		if err := json.Unmarshal(b, &j); err != nil {
			return err
		}
		s, err := fromJSON(&j)
		if err != nil {
			return err
		}
		return enc.Encode(s)
	})
	if err := out.Flush(); err != nil {
		fail(err)
	}
}

func decode() {
	dec := gob.NewDecoder(bufio.NewReader(os.Stdin))
	out := json.NewEncoder(os.Stdout)
	for {
		var s QuerySample
		if err := dec.Decode(&s); err == io.EOF {
			return
		} else if err != nil {
			fail(err)
		}
		if err := out.Encode(toJSON(&s)); err != nil {
			fail(err)
		}
	}
}

// The other shapes a metrics agent might send: fields it has and we lack, in another order, or
// only some of ours. Go's decoder matches them to MetricAgentData by field name.
type extraInner struct {
	A int
	B string
}
type extraData struct {
	Before  string
	Nested  extraInner
	Texts   []string
	Pair    [2]int
	Counts  map[string]int
	Any     interface{}
	Type    uint8
	Name    string
	F       float64
	Value   string
	Flag    bool
	Pointer *extraInner
}
type reorderedData struct {
	Value string
	Name  string
	Type  uint8
}
type nameOnlyData struct{ Name string }

func encodeData(shape string) {
	gob.Register(extraInner{})
	// Take the ids 65 to 69 first, as a process that also writes samples would.
	if err := gob.NewEncoder(io.Discard).Encode(&QuerySample{}); err != nil {
		fail(err)
	}
	out := bufio.NewWriter(os.Stdout)
	enc := gob.NewEncoder(out)
	lines(os.Stdin, func(b []byte) error {
		var d MetricAgentData
		if err := json.Unmarshal(b, &d); err != nil {
			return err
		}
		switch shape {
		case "plain":
			return enc.Encode(&d)
		case "extra":
			return enc.Encode(&extraData{Before: "b", Nested: extraInner{1, "x"}, Texts: []string{"t", ""},
				Pair: [2]int{3, -4}, Counts: map[string]int{"c": 5}, Any: extraInner{6, "y"},
				Type: d.Type, Name: d.Name, F: 1.5, Value: d.Value, Flag: true,
				Pointer: &extraInner{7, "z"}})
		case "reordered":
			return enc.Encode(&reorderedData{d.Value, d.Name, d.Type})
		case "nameonly":
			return enc.Encode(&nameOnlyData{d.Name})
		}
		return fmt.Errorf("unknown shape %q", shape)
	})
	if err := out.Flush(); err != nil {
		fail(err)
	}
}

func decodeData() {
	dec := gob.NewDecoder(bufio.NewReader(os.Stdin))
	out := json.NewEncoder(os.Stdout)
	for {
		var d MetricAgentData
		if err := dec.Decode(&d); err == io.EOF {
			return
		} else if err != nil {
			fail(err)
		}
		if err := out.Encode(&d); err != nil {
			fail(err)
		}
	}
}

var (
	printMu sync.Mutex
	stdout  = json.NewEncoder(os.Stdout)
)

func report(v interface{}) {
	printMu.Lock()
	defer printMu.Unlock()
	if err := stdout.Encode(v); err != nil {
		fail(err)
	}
}

// The script of records and raw chunks sent on every connection.
type step struct {
	data *MetricAgentData
	raw  []byte
}

func readScript(path string) []step {
	if path == "" {
		return nil
	}
	f, err := os.Open(path)
	if err != nil {
		fail(err)
	}
	defer f.Close()
	var script []step
	lines(f, func(b []byte) error {
		var m map[string]interface{}
		if err := json.Unmarshal(b, &m); err != nil {
			return err
		}
		if h, ok := m["hex"].(string); ok {
			raw, err := hex.DecodeString(h)
			if err != nil {
				return err
			}
			script = append(script, step{raw: raw})
			return nil
		}
		var d MetricAgentData
		if err := json.Unmarshal(b, &d); err != nil {
			return err
		}
		script = append(script, step{data: &d})
		return nil
	})
	return script
}

func converse(n int, conn net.Conn, script []step, closeAfter int, noRead bool) {
	report(map[string]interface{}{"conn": n, "accepted": true})
	var once sync.Once
	closeConn := func() { once.Do(func() { conn.Close() }) }
	// The script goes out whole before the connection is closed.
	var sent sync.WaitGroup
	sent.Add(1)
	go func() {
		defer sent.Done()
		enc := gob.NewEncoder(conn)
		for _, s := range script {
			var err error
			if s.data != nil {
				err = enc.Encode(s.data)
			} else {
				_, err = conn.Write(s.raw)
			}
			if err != nil {
				return
			}
		}
	}()
	if noRead {
		return // the connection stays open and unread until the process ends
	}
	defer closeConn()
	defer sent.Wait()
	dec := gob.NewDecoder(conn)
	for count := 0; closeAfter == 0 || count < closeAfter; count++ {
		var s QuerySample
		if err := dec.Decode(&s); err != nil {
			report(map[string]interface{}{"conn": n, "error": err.Error()})
			return
		}
		report(map[string]interface{}{"conn": n, "sample": toJSON(&s)})
	}
}

func main() {
	if len(os.Args) < 2 {
		fail(fmt.Errorf("usage: gobpeer encode|decode|encode-data SHAPE|decode-data|listen PATH|dial PATH"))
	}
	switch os.Args[1] {
	case "encode":
		encode()
		return
	case "decode":
		decode()
		return
	case "encode-data":
		if len(os.Args) < 3 {
			fail(fmt.Errorf("encode-data needs a shape"))
		}
		encodeData(os.Args[2])
		return
	case "decode-data":
		decodeData()
		return
	case "listen", "dial":
	default:
		fail(fmt.Errorf("unknown mode %q", os.Args[1]))
	}
	if len(os.Args) < 3 {
		fail(fmt.Errorf("%s needs a path", os.Args[1]))
	}
	fs := flag.NewFlagSet(os.Args[1], flag.ExitOnError)
	scriptPath := fs.String("script", "", "records to send on each connection")
	closeAfter := fs.Int("close-after", 0, "close a connection after this many samples")
	noRead := fs.Bool("no-read", false, "never read from a connection")
	if err := fs.Parse(os.Args[3:]); err != nil {
		fail(err)
	}
	script := readScript(*scriptPath)
	path := os.Args[2]
	if os.Args[1] == "dial" {
		conn, err := net.Dial("unix", path)
		if err != nil {
			fail(err)
		}
		converse(1, conn, script, *closeAfter, *noRead)
		if *noRead {
			select {}
		}
		return
	}
	ln, err := net.Listen("unix", path)
	if err != nil {
		fail(err)
	}
	report(map[string]interface{}{"listening": path})
	for n := 1; ; n++ {
		conn, err := ln.Accept()
		if err != nil {
			fail(err)
		}
		go converse(n, conn, script, *closeAfter, *noRead)
	}
}
