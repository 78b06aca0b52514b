#!/usr/bin/python3
# Opens the viewer page in headless Chromium, waits until noVNC reports the
# connection and its canvas shows something other than black, and saves a
# screenshot.
#
#   viewer_check.py <page URL> <screenshot.png> <empty profile folder> [seconds]
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CANVAS_LIT = """
const c = document.querySelector('#noVNC_container canvas') || document.querySelector('canvas');
if (!c || c.width === 0 || c.height === 0) return false;
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
for (let i = 0; i < d.length; i += 4) {
  if (d[i] || d[i + 1] || d[i + 2]) return true;
}
return false;
"""


def wait_for(driver, script, until):
    while time.monotonic() < until:
        if driver.execute_script(script):
            return True
        time.sleep(0.25)
    return False


def main():
    url, shot, profile = sys.argv[1], sys.argv[2], sys.argv[3]
    limit = float(sys.argv[4]) if len(sys.argv) > 4 else 120
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile]:
        opts.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    try:
        until = time.monotonic() + limit
        driver.get(url)
        if not wait_for(driver, "return document.documentElement.classList.contains('noVNC_connected');", until):
            print("noVNC did not connect; html classes: %s" %
                  driver.execute_script("return document.documentElement.className;"))
            driver.save_screenshot(shot)
            return 1
        if not wait_for(driver, CANVAS_LIT, until):
            print("the canvas stayed blank")
            driver.save_screenshot(shot)
            return 1
        driver.save_screenshot(shot)
        print("connected, canvas drawn")
        return 0
    finally:
        driver.quit()


if __name__ == "__main__":
    sys.exit(main())
