// The peer of http_bench: Go's net/http as a user would run it, answering
// /healthz with the body and type that the program's own server answers.
//
// Usage: http_peer <listen address> <body> <content type>
package main

import (
	"fmt"
	"net/http"
	"os"
)

func main() {
	if len(os.Args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: http_peer <listen address> <body> <content type>")
		os.Exit(2)
	}
	body, contentType := []byte(os.Args[2]), os.Args[3]
	mux := http.NewServeMux()
	mux.HandleFunc("/healthz", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", contentType)
		w.Write(body)
	})
	fmt.Fprintln(os.Stderr, http.ListenAndServe(os.Args[1], mux))
	os.Exit(1)
}
