import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpServer;
import java.io.IOException;
import java.io.OutputStream;
import java.lang.management.ManagementFactory;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Set;

/**
 * A small web installer for trying the installer out: it takes the real one's command line,
 * waits a moment as if it were starting up, then answers "GET /" with 200. Everything it
 * receives goes to app.log in its working directory, one tab-separated record a line, so
 * that several instances can share the file:
 *
 * <pre>
 * start    pid=N  cwd=DIR
 * jvm      each option the Java runtime was started with
 * args     each argument after the JAR
 * listening PORT
 * request  PORT  METHOD  URI
 * error    MESSAGE
 * </pre>
 *
 * Environment, for tests: STANDIN_DELAY_MS (start-up delay, 2000 by default) and
 * STANDIN_NOT_FOUND_PORTS (comma-separated ports on which "GET /" answers 404).
 */
public final class PlinovaStandIn {
  private static final Path LOG = Path.of("app.log").toAbsolutePath();

  private PlinovaStandIn() {}

  public static void main(String[] args) throws Exception {
    long pid = ProcessHandle.current().pid();
    log("start", "pid=" + pid, "cwd=" + LOG.getParent());
    List<String> jvm = ManagementFactory.getRuntimeMXBean().getInputArguments();
    log(prepend("jvm", jvm));
    log(prepend("args", Arrays.asList(args)));

    int port = -1;
    for (int i = 0; i < args.length; i++) {
      switch (args[i]) {
        case "-port":
        case "-user":
        case "-sqlpath":
        case "-lite":
          if (i + 1 >= args.length) fail("missing value for " + args[i]);
          if (args[i].equals("-port")) port = parsePort(args[i + 1]);
          i++;
          break;
        case "-liteagent":
          break;
        default:
          fail("unknown argument " + args[i]);
      }
    }
    if (port < 0) fail("missing -port");

    Thread.sleep(Long.parseLong(env("STANDIN_DELAY_MS", "2000")));

    Set<String> notFound = new HashSet<>(Arrays.asList(env("STANDIN_NOT_FOUND_PORTS", "").split(",")));
    boolean ready = !notFound.contains(Integer.toString(port));
    HttpServer server;
    try {
      server = HttpServer.create(new InetSocketAddress(port), 50);
    } catch (IOException e) {
      fail("cannot listen on port " + port + ": " + e.getMessage());
      return;
    }
    final int listening = port;
    server.createContext("/", exchange -> answer(exchange, listening, ready));
    server.start();
    log("listening", Integer.toString(port));
  }

  private static void answer(HttpExchange exchange, int port, boolean ready) throws IOException {
    String uri = exchange.getRequestURI().toString();
    log("request", Integer.toString(port), exchange.getRequestMethod(), uri);
    boolean root = exchange.getRequestURI().getPath().equals("/");
    int status = root && ready ? 200 : 404;
    byte[] body =
        (status == 200
                ? "<!doctype html><title>Plinova web installer</title><p>Ready on port " + port + "\n"
                : "not found\n")
            .getBytes(StandardCharsets.UTF_8);
    exchange.getResponseHeaders().set("Content-Type", "text/html; charset=utf-8");
    exchange.sendResponseHeaders(status, body.length);
    try (OutputStream out = exchange.getResponseBody()) {
      out.write(body);
    }
  }

  private static int parsePort(String text) {
    try {
      int port = Integer.parseInt(text);
      if (port > 0 && port < 65536) return port;
    } catch (NumberFormatException e) {
      // reported below
    }
    fail("bad port " + text);
    return -1;
  }

  private static String env(String name, String fallback) {
    String value = System.getenv(name);
    return value == null || value.isEmpty() ? fallback : value;
  }

  private static String[] prepend(String first, List<String> rest) {
    List<String> all = new ArrayList<>();
    all.add(first);
    all.addAll(rest);
    return all.toArray(new String[0]);
  }

  private static void fail(String message) {
    log("error", message);
    System.err.println("PlinovaStandIn: " + message);
    System.exit(2);
  }

  // One write per record on a file opened for appending, so records of instances that share
  // the file never interleave.
  private static synchronized void log(String... fields) {
    String line = String.join("\t", fields) + "\n";
    try (FileChannel ch =
        FileChannel.open(
            LOG, StandardOpenOption.CREATE, StandardOpenOption.WRITE, StandardOpenOption.APPEND)) {
      ch.write(ByteBuffer.wrap(line.getBytes(StandardCharsets.UTF_8)));
    } catch (IOException e) {
      System.err.println("PlinovaStandIn: cannot write " + LOG + ": " + e.getMessage());
    }
  }
}
